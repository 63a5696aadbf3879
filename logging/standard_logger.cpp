#include "logging/standard_logger.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "logging/line_format.h"
#include "system/journal_stream.h"
#include "system/process_end.h"
#include "system/stream_write.h"
#include "system/terminal.h"
#include "system/write_all.h"

namespace murla::logging {

namespace {

constexpr int kStandardError = 2;

// Written once by setUp() before any other thread exists, read-only afterwards.
struct StandardLogger {
    Clock::time_point base{};
    bool terminal = false;
    bool journal = false;  // fd 2 is the journal's stream: each line leads with its priority
    LogFormat format = LogFormat::Text;
};

StandardLogger standardLogger;

// A reader that went away means nobody sees the log any more: end the way an
// unprepared process would, even when someone set SIGPIPE aside to protect sockets.
void dieOfBrokenPipe() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr);
    raise(SIGPIPE);
}

std::string failureMessage(int err) {
    return "Failed to write to log, write /dev/stderr: " + describeError(err) + '\n';
}

std::string formatLine(const Record& record) {
    if (standardLogger.format == LogFormat::Json) return jsonLine(record);
    if (!record.credential.empty()) {
        const std::string message = messageWithCredential(record);
        Record joined = record;
        joined.message = message;
        return standardLogger.terminal ? terminalLine(joined, standardLogger.base)
                                       : plainLine(joined);
    }
    return standardLogger.terminal ? terminalLine(record, standardLogger.base) : plainLine(record);
}

}  // namespace

void writeLine(int fd, std::string_view line) {
    const StreamToItself itself(fd);
    const int err = writeAll(fd, line);
    if (err == 0) return;
    if (err == EPIPE) {
        dieOfBrokenPipe();
        return;
    }
    writeAll(fd, failureMessage(err));
}

void logAbout(Level level, About about, std::string_view message) {
    if (!isEnabled(level)) return;
    std::string line = formatLine(Record{Clock::now(), level, message, about.credential});
    // The journal takes a leading "<n>" as the line's syslog priority and stores the
    // rest: the stored message is the line as it reads everywhere else.
    if (standardLogger.journal) {
        line.insert(0, levelNames(level).journalPriority);
    }
    writeLine(kStandardError, line);
}

void logAt(Level level, std::string_view message) {
    logAbout(level, {}, message);
}

void setUp(std::string_view journalStream, LogFormat format) {
    standardLogger.base = Clock::now();
    standardLogger.format = format;
    standardLogger.terminal = isTerminal(kStandardError);
    standardLogger.journal = isJournalStream(kStandardError, std::string(journalStream).c_str());
}

LogFormat logFormat() {
    return standardLogger.format;
}

void endWithBareLine(int status, Level level, std::string_view text) {
    std::string line;
    if (standardLogger.journal) {
        line.append(levelNames(level).journalPriority);
    }
    // A pipeline that reads JSON takes this line too: its own object, at its level.
    if (standardLogger.format == LogFormat::Json) {
        line.append(jsonLine(Record{Clock::now(), level, text}));
    } else {
        line.append(text).push_back('\n');
    }
    endProcess(status, line);
}

}  // namespace murla::logging
