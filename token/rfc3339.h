#pragma once
// Instants as RFC 3339 text, written in the local zone.

#include <optional>
#include <string>
#include <string_view>

#include "token/instant.h"

namespace murla {

// RFC 3339 in the local zone at that instant: fraction with trailing zeros removed
// (none when zero), Z for a zero offset. Offsets are cut to whole minutes; the zero
// instant, and an instant whose local year would leave 0000-9999, are written in UTC.
std::string formatRfc3339(Instant instant);
// Seconds with an optional 1-9 digit fraction, then Z or +hh:mm / -hh:mm; upper-case
// T and Z only.
std::optional<Instant> parseRfc3339(std::string_view text);

}  // namespace murla
