#pragma once
// Listening sockets: the address a listener is given, and opening or adopting a socket.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.h"

namespace murla {

struct ListenerState;
struct Listener;

// Operators write it by habit: it listens on both loopback addresses, 127.0.0.1 and,
// where the host has IPv6, ::1.
inline constexpr std::string_view kLocalhost = "localhost";

// The port when PORT is unset or empty.
inline constexpr std::string_view kDefaultPort = "8080";

struct ListenAddress {
    std::string host;  // an IP literal without brackets, kLocalhost, or empty: every interface
    std::uint16_t port = 0;
};
// The address text of `host` (empty: every interface, ":port") and `port`.
std::string tcpListenAddress(std::string_view host, std::string_view port);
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
}  // namespace murla
