#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "server/frame.h"

namespace murla {
namespace {

std::mutex noticeMutex;

}  // namespace

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void debugNotice(int fd, std::string_view notice) {
    if (runMode() != RunMode::Debug) {
        return;
    }
    std::string line;
    // The 2 is for the blank and the line feed.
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
