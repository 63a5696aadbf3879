#pragma once
// The one way the process ends on its own: a last line, then the exit, with no exit
// handlers and no flushing, so that nothing another thread is doing can run on.

#include <string_view>

namespace murla {

// Writes `line` (when not empty) to standard error under its stream's lock and exits with
// `status`. With an empty line it is async-signal-safe.
[[noreturn]] void endProcess(int status, std::string_view line = {});

}  // namespace murla
