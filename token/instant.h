#pragma once
// The service's point in time.

#include <compare>
#include <cstdint>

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

}  // namespace murla
