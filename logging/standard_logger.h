#pragma once
// The standard logger: its set-up, its write path below the public calls
// (logging.h), and the bare last line.

#include <string_view>

#include "logging/logging.h"

namespace murla::logging {

// Creates the standard logger: takes the base instant, tests fd 2 for a terminal and
// against JOURNAL_STREAM's value `journalStream`, once.
void setUp(std::string_view journalStream = {}, LogFormat format = LogFormat::Text);

// The layout setUp chose: the lines written beside the logger (line_writer.h) follow it.
LogFormat logFormat();

// `text` and a line feed in none of the layouts, for a line that must read the same
// before and without the logger; on the journal led by the priority of `level`. Then
// exit with `status`.
[[noreturn]] void endWithBareLine(int status, Level level, std::string_view text);

// Formats and writes one line at `level` unless the level is below the minimum.
void logAt(Level level, std::string_view message);
// The same for a line about a credential (see About).
void logAbout(Level level, About about, std::string_view message);

// Writes `line` to `fd` in whole under its stream's lock (system/stream_write.h). On failure the
// failure message goes to the same descriptor; a broken pipe ends the process by SIGPIPE.
void writeLine(int fd, std::string_view line);

}  // namespace murla::logging
