#pragma once
// Writing the log streams, standard output and standard error (or what a test puts in
// their place). Many threads write lines to them; a write of more than PIPE_BUF bytes to
// a pipe, or one the kernel cuts short, lets another thread's bytes into the middle of a
// line. So a longer write has its stream to itself, while writes of at most PIPE_BUF
// bytes, which a pipe takes whole, only keep such a write out and never wait for each
// other: the io threads' access-log lines do not queue behind one another's system
// call. Descriptors 1 and 2 share one lock unless they are known to be different files:
// under a service manager both are one stream to the journal.

#include <shared_mutex>
#include <string_view>

namespace murla {

// The lock that writes to `fd` take: descriptor 2's own only when it is another file
// than descriptor 1 (as seen at the first call); every other descriptor shares 1's.
std::shared_mutex& streamMutex(int fd);

// Hands all of `bytes` to `fd` under its stream's lock (shared for at most PIPE_BUF
// bytes), as writeAll does: 0, or the errno of the write that failed.
int writeStream(int fd, std::string_view bytes);

}  // namespace murla
