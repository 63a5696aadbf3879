#pragma once
// A listening socket and the io contexts that will serve its connections.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murla {

struct ListenerState {
    // One io context per io thread: a connection stays on the thread that took it.
    // The first belongs to the thread that calls serve and also runs the accept loop.
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    // Declared after the contexts: closed before they go.
    std::optional<boost::asio::ip::tcp::acceptor> acceptor;
    std::optional<boost::asio::steady_timer> pause;
    std::string addressText;  // the bound address, for accept failures
    std::atomic<bool> stopping{false};
};

}  // namespace murla
