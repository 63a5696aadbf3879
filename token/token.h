#pragma once
// Token keeping: the token record, the token file ./token.json that keeps the held
// token across restarts, and the fetch of a new token from the provider's OAuth token
// service. The held token itself is a TokenKeeper's (token/token_keeper.h).

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "text/result.h"

namespace murla {

// A wall-clock point in time with nanosecond resolution. Compared by point in time
// only; the zone is applied when an instant is written (always the local zone).
struct Instant {
    // Seconds since 1970-01-01T00:00:00Z. The default is the zero instant,
    // 0001-01-01T00:00:00Z, which means "not set".
    std::int64_t unixSeconds = -62135596800;
    std::int32_t nanos = 0;  // 0 to 999,999,999

    friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
};

// The current wall-clock time (CLOCK_REALTIME), to the nanosecond.
Instant now();

// RFC 3339 in the local zone at that instant: fraction with trailing zeros removed
// (none when zero), Z for a zero offset. Offsets are cut to whole minutes; the zero
// instant, and an instant whose local year would leave 0000-9999, are written in UTC.
std::string formatRfc3339(Instant instant);
// Seconds with an optional 1-9 digit fraction, then Z or +hh:mm / -hh:mm; upper-case
// T and Z only.
std::optional<Instant> parseRfc3339(std::string_view text);

struct Token {
    std::string AccessToken;     // "access_token"
    std::int64_t ExpiresIn = 0;  // "expires_in", seconds
    std::string RefreshToken;    // "refresh_token", stored, never sent
    Instant BaseTime;            // "BaseTime": when the service received the token
    Instant ExpiresTime;         // "ExpiresTime": BaseTime + ExpiresIn

    friend bool operator==(const Token&, const Token&) = default;
};

// Decodes JSON text into `record` by the token reading rules (case-insensitive keys,
// last member wins, null keeps, wrong kinds skipped, a bad date stops the reading).
// Fails with the decoding error's text; `record` still holds what was read before it
// when the text is an object.
Result<void> decodeToken(std::string_view json, Token& record);

// The token-file form: one compact JSON object with all five members, no final line feed.
std::string encodeToken(const Token& record);

// The token's view as its clients get it: {"Token":<access token>,"ExpiresTime":<the
// expiry in whole seconds since 1970-01-01T00:00:00Z, rounded down>}, compact, no final
// line feed.
std::string encodeTokenView(const Token& record);

// A record as a keeper holds it: with its view, encoded once as it becomes held, so
// that serving it encodes nothing.
struct HeldToken {
    Token record;
    std::string view;  // encodeTokenView(record)
};

std::shared_ptr<const HeldToken> makeHeldToken(Token record);

// The credentials, the fetch settings, the held token and the token file's lock: see
// token/token_keeper.h.
struct TokenKeeper;

// Removes the temporary copies that a write killed before its rename left beside the
// keeper's token file (regular files of this user named like the write's own, only); at
// start, before loadToken.
void removeLeftoverTempFiles(const TokenKeeper& keeper);
// Reads the keeper's token file (./token.json for the default credential) into its held
// token (once, at start). Only a regular file of at most 1 MiB is read; anything else is
// an unreadable token file.
void loadToken(TokenKeeper& keeper);
// Whether the start must fetch: no token, empty access token, or expired.
bool shouldFetchToken(const TokenKeeper& keeper);

// Where every fetch goes: the token service's host and port.
inline constexpr std::string_view kTokenHost = "aip.baidubce.com";
inline constexpr int kTokenPort = 443;

// What every fetch takes from the process's surroundings, read once at start.
struct FetchSettings {
    // The proxy to kTokenHost as chooseProxy picks it from the proxy variables; empty
    // for a direct connection.
    std::string proxy{};
    std::string certFile{};  // SSL_CERT_FILE
    std::string certDir{};   // SSL_CERT_DIR
};

}  // namespace murla
