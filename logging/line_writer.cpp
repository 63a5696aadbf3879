/*
 * Turns a text into its final bytes first, then hands them to writeStream in a single call; the
 * layout comes from the standard logger, the journal flag from the stream.
 */
#include "logging/line_writer.h"

#include "logging/line_format.h"
#include "logging/standard_logger.h"
#include "system/stream_write.h"
#include "text/prefixed_lines.h"

namespace murla::logging {

void appendLineStart(std::string& out, bool journal, Level level) {
    if (journal) out.append(levelNames(level).journalPriority);
}

void appendLines(std::string& out, bool journal, Level level, std::string_view text) {
    if (journal) {
        appendPrefixedLines(out, text, levelNames(level).journalPriority);
    } else {
        out.append(text);
    }
}

int writeLines(const LineStream& stream, Level level, std::string_view text) {
    if (logFormat() == LogFormat::Json) {
        // jsonLine ends the object with its own line feed, so "a\n" gives the message "a"; of
        // several trailing line feeds only the last is dropped.
        if (text.ends_with('\n')) text.remove_suffix(1);
        std::string line;
        appendLineStart(line, stream.journal, level);
        line += jsonLine(Record{Clock::now(), level, text});
        return writeStream(stream.fd, line);
    }
    if (!stream.journal) return writeStream(stream.fd, text);
    std::string lines;
    appendLines(lines, true, level, text);
    return writeStream(stream.fd, lines);
}

}  // namespace murla::logging
