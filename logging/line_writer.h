#pragma once
// Lines written to a stream of their own beside the standard logger's: the access log,
// the recovery's reports, debug notices, accept failures. On the journal each line
// leads with its level's syslog priority, as the logger's own do.

#include <string>
#include <string_view>

#include "logging/logging.h"

namespace murla::logging {

// Where such lines go, and whether that is the journal's stream (JOURNAL_STREAM).
struct LineStream {
    int fd = 2;
    bool journal = false;
};

// Appends the start of one line: on the journal, the priority of `level`.
void appendLineStart(std::string& out, bool journal, Level level);

// Appends `text`, lines each ended by a line feed, each led on the journal by the
// priority of `level`.
void appendLines(std::string& out, bool journal, Level level, std::string_view text);

// Writes `text` so, in one write under the stream's lock; 0, or the errno of the write
// that failed. In the logger's JSON layout the whole text, a recovery report's many lines
// too, is one object at `level` instead, so a pipeline that reads JSON loses none of it.
int writeLines(const LineStream& stream, Level level, std::string_view text);

}  // namespace murla::logging
