#pragma once
// Unsigned decimal numbers as settings and system texts write them: the one reading of
// a port, a status, a count of seconds or a prefix length.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace murla {

// The whole of `text` as a number no greater than `max`: ASCII digits only, at least
// one, leading zeros allowed; no sign, no blank, no fraction. Nothing otherwise, also
// past `max` (however many digits).
std::optional<std::uint64_t> parseDecimal(
    std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

}  // namespace murla
