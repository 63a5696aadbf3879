#pragma once
// Listening sockets and the io contexts that will serve their connections.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murla {

// One socket that accepts. A Unix socket is held in a TCP acceptor too: the accept
// loop only waits for readiness and calls accept4 on the descriptor.
struct ListeningSocket {
    boost::asio::ip::tcp::acceptor acceptor;
    std::optional<boost::asio::steady_timer> pause;
    std::string addressText;  // the bound address, for accept failures and notices

    explicit ListeningSocket(boost::asio::io_context& context) : acceptor(context) {}
};

struct ListenerState {
    // One io context per io thread: a connection stays on the thread that took it.
    // The first belongs to the thread that calls serve and also runs the accept loops.
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    // Declared after the contexts: closed before they go.
    std::vector<std::unique_ptr<ListeningSocket>> sockets;
    std::atomic<bool> stopping{false};
};

}  // namespace murla
