/*
 * Reads a whole regular file into memory, up to a limit given by the caller. The path is opened
 * once and then judged through its descriptor, so the checks and the reads concern the same file
 * even if the path is replaced meanwhile. Each failure comes back as a value, with the operation
 * and errno or a flag for the kind of file.
 */
#include "system/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "system/unique_fd.h"

namespace murla {
namespace {

FileRead failed(std::string_view operation, int error) {
    FileRead read;
    read.operation = operation;
    read.error = error;
    return read;
}

}  // namespace

FileRead readRegularFile(const std::string& path, std::size_t limit) {
    // Non-blocking, so that a FIFO without a writer cannot hold the caller.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) {
        return failed("open", errno);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return failed("stat", errno);
    }
    if (S_ISDIR(status.st_mode)) {
        FileRead read = failed("read", EISDIR);
        read.directory = true;
        return read;
    }
    if (!S_ISREG(status.st_mode)) {
        FileRead read;
        read.notRegular = true;
        return read;
    }
    // A file of exactly `limit` bytes passes.
    if (status.st_size > static_cast<off_t>(limit)) {
        return failed("read", EFBIG);
    }
    FileRead read;
    char buffer[8192];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count > 0) {
            read.content.append(buffer, static_cast<std::size_t>(count));
            if (read.content.size() > limit) {
                return failed("read", EFBIG);  // it grew while being read
            }
        } else if (count == 0) {
            return read;
        } else if (errno != EINTR) {
            // EINTR only repeats the read. Other errors return a fresh result, dropping the
            // content gathered so far.
            return failed("read", errno);
        }
    }
}

}  // namespace murla
