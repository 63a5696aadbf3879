#pragma once
// Writing the log streams, standard output and standard error (or what a test puts in
// their place). Many threads write lines to them; a write of more than PIPE_BUF bytes to
// a pipe, or one the kernel cuts short, lets another thread's bytes into the middle of a
// line. So a longer write has its stream to itself, while a write of at most PIPE_BUF
// bytes takes no lock at all: a pipe takes it whole, a regular file writes it under its
// own lock at one offset (with or without O_APPEND), a terminal under its write lock,
// a stream socket (the journal's) queues it as one piece. It only marks its thread's
// own slot while it writes, so that a longer write can wait for it, and shares no cache
// line with another thread: the io threads' access-log lines neither queue behind one
// another's system call nor pass a lock's line between cores. Descriptors 1 and 2 share
// one lock unless they are known to be different files: under a service manager both
// are one stream to the journal.

#include <mutex>
#include <shared_mutex>
#include <string_view>

namespace murla {

// The lock that writes to `fd` take: descriptor 2's own only when it is another file
// than descriptor 1 (as seen at the first call); every other descriptor shares 1's.
std::shared_mutex& streamMutex(int fd);

// `fd`'s stream to itself while it lives: its lock taken alone, and every write of at
// most PIPE_BUF bytes in progress on any stream waited for.
struct StreamToItself {
    explicit StreamToItself(int fd);
    ~StreamToItself();
    StreamToItself(const StreamToItself&) = delete;
    StreamToItself& operator=(const StreamToItself&) = delete;

    std::unique_lock<std::shared_mutex> lock;
};

// Hands all of `bytes` to `fd`, as writeAll does (0, or the errno of the write that
// failed): at most PIPE_BUF bytes without a lock, a longer write with the stream to itself.
int writeStream(int fd, std::string_view bytes);

}  // namespace murla
