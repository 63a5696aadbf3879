#pragma once
// Times as the frame's lines write them: the local date and time, and durations.

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace murla {

// "2006/01/02" + between + "15:04:05" in local time; cached per thread and second.
void appendLocalDateTime(std::string& out, std::time_t seconds, std::string_view between);
// The compact duration form: 0s, 1ns, 52.1µs, 1.5ms, 1m0s, 1h2m3.5s.
void appendDuration(std::string& out, std::chrono::nanoseconds duration);
std::string formatDuration(std::chrono::nanoseconds duration);

}  // namespace murla
