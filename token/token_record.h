#pragma once
// The token record, and the record as a keeper holds it.

#include <cstdint>
#include <string>

#include "token/instant.h"

namespace murla {

struct Token {
    std::string AccessToken;     // "access_token"
    std::int64_t ExpiresIn = 0;  // "expires_in", seconds
    std::string RefreshToken;    // "refresh_token", stored, never sent
    Instant BaseTime;            // "BaseTime": when the service received the token
    Instant ExpiresTime;         // "ExpiresTime": BaseTime + ExpiresIn

    friend bool operator==(const Token&, const Token&) = default;
};

// A record as a keeper holds it: with its view, encoded once as it becomes held, so
// that serving it encodes nothing.
struct HeldToken {
    Token record;
    std::string view;  // encodeTokenView(record)
    std::string etag;  // entityTagOf(view)
};

}  // namespace murla
