#pragma once
// The entity tag of a token's view: what a client that keeps the view compares, so that
// it can ask whether the token changed without being sent it again.

#include <string>
#include <string_view>

namespace murla {

// A strong tag, quotes included: the first 32 hex digits of the view's SHA-256. It
// changes with the token and with its expiry, and tells nothing of the token.
std::string entityTagOf(std::string_view view);

}  // namespace murla
