// Debug notices: written in debug mode only, each a line of its own.

#include "server/http/debug_notice.h"

#include "logging/run_mode.h"
#include "system/stream_write.h"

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
    writeStream(fd, line);
}

}  // namespace murla
