#pragma once
// The standard logger's write path, below the public calls.

#include <string_view>

#include "logging/logging.h"

namespace murla::logging {

// Formats and writes one line at `level` unless the level is below the minimum.
void logAt(Level level, std::string_view message);

// Writes `line` to `fd` in whole under its stream's lock (system/stream_write.h). On failure the
// failure message goes to the same descriptor; a broken pipe ends the process by SIGPIPE.
void writeLine(int fd, std::string_view line);

}  // namespace murla::logging
