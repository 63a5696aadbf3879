#pragma once
// The token record as JSON: the token file's form, the clients' view, and the
// reading rules.

#include <memory>
#include <string>
#include <string_view>

#include "text/result.h"
#include "token/token_record.h"

namespace murla {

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

std::shared_ptr<const HeldToken> makeHeldToken(Token record);

}  // namespace murla
