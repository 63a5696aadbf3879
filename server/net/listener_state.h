#pragma once
// Listening sockets, shared by every io thread's loop, and what stops serving them.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/net/unix_listen.h"
#include "system/unique_fd.h"

namespace murla {

struct IoThread;

// After a temporary accept failure (no descriptor, no memory) a socket rests for a
// pause that doubles with each failure in a row. Every loop watches the socket, so the
// pause is the socket's: the loop that fails first reports it, the others rest with it.
struct AcceptPause {
    std::mutex mutex;
    int failures = 0;
    std::chrono::steady_clock::time_point until{};
    std::atomic<bool> failing{false};  // read without the lock on each accept
};

// One socket that accepts: TCP, or a Unix stream socket passed by socket activation.
struct ListeningSocket {
    UniqueFd fd;
    std::string addressText;  // the bound address, for accept failures and notices
    AcceptPause pause;
    std::atomic<bool> ended{false};  // a side socket that failed: no loop accepts on it
    OwnedSocketPath path;  // a Unix socket's path this process made, removed with the record
};

struct ListenerState {
    std::vector<std::unique_ptr<ListeningSocket>> sockets;
    int ioThreads = 1;  // loops serve() starts: availableCpus(), or MURLA_IO_THREADS
    std::atomic<bool> stopping{false};
    // The loops serving now, so that stop() can wake them; guarded by `mutex`.
    std::mutex mutex;
    std::vector<IoThread*> serving;
    // An orderly stop (drain.cpp): begun once, waiting for the answers in progress
    // until `drainUntil` (steady-clock ticks), which a second stop brings forward.
    // `stopBegun` is for the loops that join serving after it began; each loop that
    // takes part marks its own pool `draining` when the stop's call reaches it.
    std::atomic<bool> stopBegun{false};
    std::atomic<std::chrono::steady_clock::rep> drainUntil{
        std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
    std::atomic<std::size_t> cut{0};    // connections the stop's limit closed unanswered
    std::size_t loopsNotAccepting = 0;  // under `mutex`: all of them, and the sockets close
};

}  // namespace murla
