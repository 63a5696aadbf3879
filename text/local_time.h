#pragma once
// The local date and time as the frame's lines write them.

#include <ctime>
#include <string>
#include <string_view>

namespace murla {

// "2006/01/02" + between + "15:04:05" in local time; cached per thread and second.
void appendLocalDateTime(std::string& out, std::time_t seconds, std::string_view between);

}  // namespace murla
