// Debug notices: written in debug mode only, each a line of its own.

#include "server/http/debug_notice.h"

#include <mutex>

#include "logging/run_mode.h"
#include "text/text.h"

namespace murla {
namespace {

std::mutex noticeMutex;

}  // namespace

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
    const std::lock_guard lock(noticeMutex);
    writeAll(fd, line);
}

}  // namespace murla
