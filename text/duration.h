#pragma once
// Durations as the HTTP layer's lines write them.

#include <chrono>
#include <string>

namespace murla {

// The compact duration form: 0s, 1ns, 52.1µs, 1.5ms, 1m0s, 1h2m3.5s.
void appendDuration(std::string& out, std::chrono::nanoseconds duration);

}  // namespace murla
