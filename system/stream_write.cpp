#include "system/stream_write.h"

#include <limits.h>
#include <sys/stat.h>

#include <mutex>

#include "system/write_all.h"

namespace murla {
namespace {

std::shared_mutex outputMutex;
std::shared_mutex errorMutex;

// Shared unless both can be seen and differ: a wrong "different" would tear lines, a
// wrong "same" only makes one stream wait for the other.
bool standardStreamsDiffer() {
    struct stat out {};
    struct stat err {};
    return ::fstat(1, &out) == 0 && ::fstat(2, &err) == 0 &&
           (out.st_dev != err.st_dev || out.st_ino != err.st_ino);
}

}  // namespace

std::shared_mutex& streamMutex(int fd) {
    static const bool differ = standardStreamsDiffer();
    return fd == 2 && differ ? errorMutex : outputMutex;
}

int writeStream(int fd, std::string_view bytes) {
    if (bytes.size() <= PIPE_BUF) {
        const std::shared_lock lock(streamMutex(fd));
        return writeAll(fd, bytes);
    }
    const std::lock_guard lock(streamMutex(fd));
    return writeAll(fd, bytes);
}

}  // namespace murla
