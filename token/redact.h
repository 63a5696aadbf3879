#pragma once
// Keeping the client secret out of log lines that quote a provider's or a library's text.

#include <string>
#include <string_view>

namespace murla {

struct TokenKeeper;

// `text` with every occurrence of `secret` replaced by "[redacted]", in each form a
// provider could echo it: raw, form-encoded (%XX in either case, + or %20 for a blank)
// and JSON-escaped (\/ or /, \uXXXX in either case for any character, surrogate pairs
// included, and the short escapes), also mixed within one occurrence. An empty
// secret changes nothing.
std::string redactSecret(std::string_view text, std::string_view secret);

// `text` with the keeper's client secret masked in every form a provider could echo it:
// for any text that may echo a request, before it is logged or shown.
std::string withoutSecret(const TokenKeeper& keeper, std::string text);

}  // namespace murla
