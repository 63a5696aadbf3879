#pragma once
// Reading a whole regular file, bounded, without blocking on anything else.

#include <cstddef>
#include <string>
#include <string_view>

namespace murla {

// A whole regular file of at most `limit` bytes, read without blocking on a FIFO or a
// device: anything but a regular file is refused unread, so that neither can hold the
// reader or feed it without end.
struct FileRead {
    std::string content;
    std::string_view operation;  // the step that failed, "open", "stat" or "read"; "" else
    int error = 0;               // its errno: EISDIR for a directory, EFBIG past `limit`
    bool directory = false;      // the path is a directory (then "read", EISDIR)
    bool notRegular = false;     // neither a regular file nor a directory
};
FileRead readRegularFile(const std::string& path, std::size_t limit);

}  // namespace murla
