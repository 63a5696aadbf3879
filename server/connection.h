#pragma once
// One accepted connection: its requests read, driven and answered in turn.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

#include "server/server.h"

namespace murla {

inline constexpr std::uint32_t kHeaderLimit = 1'052'672;  // 1 MiB and 4 KiB

// Serves one accepted connection, from the peer `remote`, until it closes. The socket
// carries its options (keep-alive, no delay) from the listener.
boost::asio::awaitable<void> serveConnection(const Server& server,
                                             boost::asio::ip::tcp::socket socket,
                                             boost::asio::ip::tcp::endpoint remote);

}  // namespace murla
