#pragma once
// Listening sockets: the address a listener is given, opening or adopting a socket,
// and accepting on them (accept.cpp): the accept loop, the rest after a temporary
// failure such as EMFILE, and the pause that the loops share.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.h"

namespace murla {

struct IoThread;
struct ListenerState;
struct Listener;
struct ListeningSocket;
struct Server;

// Operators write it by habit: it listens on both loopback addresses, 127.0.0.1 and,
// where the host has IPv6, ::1.
inline constexpr std::string_view kLocalhost = "localhost";

struct ListenAddress {
    std::string host;  // an IP literal without brackets, kLocalhost, or empty: every interface
    std::uint16_t port = 0;
};
// Parses "host:port"; the failure ("listen tcp <address>: ...") otherwise.
Result<ListenAddress> parseListenAddress(std::string_view address);
// Opens, binds and listens on a TCP socket at `where`, added to `state`'s sockets; the
// failure is "listen tcp <address>: <step>: <cause>".
Result<void> openListeningSocket(ListenerState& state, const ListenAddress& where,
                                 std::string_view address);
// A state with no sockets yet, for as many io threads as the process may use CPUs.
std::shared_ptr<ListenerState> makeListenerState();
// Where a socket listens: "host:port", or "unix:" and the path ("@" and the name for
// an abstract socket).
std::string socketText(int fd);
// Listens at an address read already; `address` is its text for the failure.
Listener listen(const ListenAddress& where, std::string_view address);
// Takes a listening socket made elsewhere into `state`.
Result<void> adoptListeningSocket(ListenerState& state, int fd);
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

}  // namespace murla
