#pragma once
// Handing a whole text to a file descriptor, and the text of a system error.

#include <string>
#include <string_view>

namespace murla {

// Hands all of `bytes` to `fd`: completes partial writes and repeats a write that a
// signal interrupted. Returns 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view bytes);

// The system's description of an error number in lower case, as the service's error
// texts read: "no such file or directory".
std::string describeError(int error);

}  // namespace murla
