#pragma once
// Accepting on the listening sockets: the accept loop, the rest after a temporary
// failure such as EMFILE, and the pause that the loops share.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

namespace murla {

struct IoThread;
struct ListeningSocket;
struct Server;

// After a temporary accept failure (no descriptor, no memory) a socket rests for a
// pause that doubles with each failure in a row. Every loop watches the socket, so the
// pause is the socket's: the loop that fails first reports it, the others rest with it.
struct AcceptPause {
    std::mutex mutex;
    int failures = 0;
    std::chrono::steady_clock::time_point until{};
    std::atomic<bool> failing{false};  // read without the lock on each accept
};

// A listening socket as serving accepts on it, shared by every loop, and the server
// whose requests arrive through it.
struct AcceptingSocket {
    ListeningSocket* listening = nullptr;
    const Server* server = nullptr;
    bool main = true;  // its failure ends serving; a side's ends only its accepting
    AcceptPause pause;
    std::atomic<bool> ended{false};  // a side socket that failed, or a stop: no loop accepts on it
};

// Accept failures that back off and retry: the pause after `failures` in a row.
std::chrono::milliseconds acceptPause(int failures);

// A socket as one io thread watches it.
struct Watched {
    AcceptingSocket* socket = nullptr;
    bool inSet = false;  // in the epoll set now (out while an accept pause lasts)
    std::chrono::steady_clock::time_point resume{};  // when a pause ends
};

// The loop's kind for a watched socket.
inline constexpr std::size_t kListenerKind = 1;

// Puts every socket of `thread.watched` into its loop; false when one cannot be.
bool watchListeners(IoThread& thread);
// A watched socket has connections queued: takes a few of them.
void acceptFrom(IoThread& thread, Watched& watched);
// Watches again the sockets whose pause has passed; when the next pause ends (or max).
std::chrono::steady_clock::time_point resumeAccepting(IoThread& thread);
// Takes every listening socket out of this loop's set, for good.
void stopAccepting(IoThread& thread);

}  // namespace murla
