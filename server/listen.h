#pragma once
// Listening sockets: the address a listener is given, opening or adopting a socket,
// and the pause after accept failures.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace murla {

struct ListenerState;

struct ListenAddress {
    std::string host;  // empty: every interface
    std::uint16_t port = 0;
};
// Parses "host:port"; the failure text otherwise.
std::variant<ListenAddress, std::string> parseListenAddress(std::string_view address);
// Opens, binds and listens on a TCP socket at `where`, added to `state`'s sockets;
// returns the failure's text ("listen tcp <address>: ...") or "".
std::string openListeningSocket(ListenerState& state, const ListenAddress& where,
                                std::string_view address);
// Takes a listening socket made elsewhere into `state`; the failure's text or "".
std::string adoptListeningSocket(ListenerState& state, int fd);
// Accept failures that back off and retry: the pause after `failures` in a row.
std::chrono::milliseconds acceptPause(int failures);

}  // namespace murla
