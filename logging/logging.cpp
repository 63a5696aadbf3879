/*
 * Forwards the one-text calls, which the header's joining templates also end in, to the standard
 * logger, where the level test, layout and write take place.
 */
#include "logging/logging.h"

#include "logging/standard_logger.h"
#include "system/process_end.h"

namespace murla::logging {

void info(std::string_view message) {
    logAt(Level::Info, message);
}
void warning(std::string_view message) {
    logAt(Level::Warning, message);
}
void error(std::string_view message) {
    logAt(Level::Error, message);
}
void info(About about, std::string_view message) {
    logAbout(Level::Info, about, message);
}
void warning(About about, std::string_view message) {
    logAbout(Level::Warning, about, message);
}
void error(About about, std::string_view message) {
    logAbout(Level::Error, about, message);
}

void fatal(std::string_view message) {
    fatalExit(1, message);
}

// The line must be written first, as endProcess does not return; Fatal (1) passes the level test.
void fatalExit(int status, std::string_view message) {
    logAt(Level::Fatal, message);
    endProcess(status);
}

}  // namespace murla::logging
