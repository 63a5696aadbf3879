// Debug notices: written in debug mode only, each a line of its own.

#include "server/http/debug_notice.h"

#include "logging/line_writer.h"
#include "logging/run_mode.h"

namespace murla {

void debugNotice(int fd, std::string_view notice) {
    if (runMode() != RunMode::Debug) {
        return;
    }
    std::string line;
    line.reserve(kDebugTag.size() + 2 + notice.size());
    line.append(kDebugTag);
    line.push_back(' ');
    line.append(notice);
    if (!line.ends_with('\n')) {
        line.push_back('\n');
    }
    // Notices for a developer at a terminal: no priority, even on the journal.
    logging::writeLines({.fd = fd}, logging::Level::Debug, line);
}

}  // namespace murla
