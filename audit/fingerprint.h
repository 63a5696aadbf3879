#pragma once
// The token as the audit trail names it.

#include <string>
#include <string_view>

namespace murla {

// The first 16 hex digits of the token's SHA-256: enough to tell tokens apart in a
// trail, and nothing to take one with.
std::string tokenFingerprint(std::string_view token);

}  // namespace murla
