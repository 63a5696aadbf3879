#pragma once
// Debug notices: the HTTP layer's remarks to a developer, written in debug mode only.

#include <string_view>

namespace murla {

inline constexpr std::string_view kDebugTag = "[MURLA-debug]";

// Writes the debug tag, a blank, `notice` and a line feed unless it ends with one, in
// one write under the notice writer's mutex; nothing unless the run mode is debug.
void debugNotice(int fd, std::string_view notice);

}  // namespace murla
