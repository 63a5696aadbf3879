#pragma once
// Accepting on the listening sockets: the accept loop, the rest after a temporary
// failure such as EMFILE, and the pause that the loops share.

#include <chrono>
#include <cstddef>

namespace murla {

struct IoThread;
struct ListeningSocket;
struct Server;

// Accept failures that back off and retry: the pause after `failures` in a row.
std::chrono::milliseconds acceptPause(int failures);

// A socket one io thread accepts on, and the server whose requests arrive through it.
struct Watched {
    ListeningSocket* socket = nullptr;
    const Server* server = nullptr;
    bool main = true;    // its failure ends serving; a side's ends only its accepting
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
