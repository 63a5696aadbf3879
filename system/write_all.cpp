/*
 * A write loop that hands errno back as its return value, and a lookup that turns such a number
 * into text.
 */
#include "system/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace murla {

int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // After a write of 4 of 10 bytes, the next turn offers the other 6.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

std::string describeError(int error) {
    const char* description = strerrordesc_np(error);
    std::string text = description != nullptr ? description : "error " + std::to_string(error);
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace murla
