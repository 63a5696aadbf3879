/*
 * Turns a "host:port" text into a bound TCP socket that is already listening, or into a failure
 * text that names the address. The text is checked in full before a socket is opened, so a bad
 * address costs no system resources. The options are then set in a fixed order around bind and
 * listen, because some count only before bind and others must be in place before the first
 * connection queues. Success is reported through the listener's state and port, failure through
 * its text; nothing here throws for a bad address.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/v6_only.hpp>
#include <cctype>

#include "server/frame.h"
#include "server/listener_state.h"

namespace murla {
namespace {

namespace asio = boost::asio;

// An empty text is not a number, so "host:" does not quietly become port 0.
bool isDecimal(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The cast matters: isalnum is undefined for negative values, which a plain char holds for bytes
// above 127.
bool isServiceName(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' ||
               c == '.' || c == '+';
    });
}

// Uses the reentrant lookup, which keeps its strings in the caller's buffer instead of static
// storage shared by threads. An entry too large for the buffer is reported like an unknown name.
// The copy gives the C call its terminating zero.
std::optional<std::uint16_t> lookUpService(std::string_view name) {
    servent entry{};
    servent* found = nullptr;
    std::array<char, 4096> scratch;
    const std::string text(name);
    if (::getservbyname_r(text.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) !=
            0 ||
        found == nullptr) {
        return std::nullopt;
    }
    // The entry holds the port in network byte order.
    return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// Serves as both the idle time before the first probe and the gap between probes; how many
// unanswered probes end a connection is left to the system's setting.
constexpr int kKeepAliveSeconds = 180;

// Linux hands these options of the listening socket down to every socket accepted from
// it, which spares four system calls on each new connection.
void setConnectionOptions(int fd) {
    const int on = 1;
    const int period = kKeepAliveSeconds;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

// Counts the CPUs this process may run on, not those of the machine: pinned to 2 of 16 CPUs, it
// gets 2 threads. The answer is never below 1, even when the mask cannot be read.
int ioThreadCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return std::max(1, CPU_COUNT(&set));
}

}  // namespace

// Splits at the first colon, or after the closing bracket when the host is bracketed, so
// "[::1]:80" gives "::1" and "80". An IPv6 address without brackets fails: "::1" splits into an
// empty host and the port ":1", which is neither a number nor a service name.
std::variant<ListenAddress, std::string> parseListenAddress(std::string_view address) {
    const auto failed = [address](std::string_view reason) {
        return "listen tcp " + std::string(address) + ": " + std::string(reason);
    };
    std::string_view host;
    std::string_view port;
    if (address.starts_with('[')) {
        const std::size_t close = address.find(']');
        if (close == std::string_view::npos || close + 1 >= address.size() ||
            address[close + 1] != ':') {
            return failed("missing port in address");
        }
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        const std::size_t colon = address.find(':');
        if (colon == std::string_view::npos) {
            return failed("missing port in address");
        }
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }

    ListenAddress parsed;
    parsed.host = std::string(host);
    // Only a literal IP address passes; host names are not resolved. An empty host skips the check
    // and stands for every interface.
    if (!parsed.host.empty()) {
        boost::system::error_code error;
        asio::ip::make_address(parsed.host, error);
        if (error) {
            return failed("invalid host (an IP address is needed)");
        }
    }
    if (isDecimal(port)) {
        unsigned value = 0;
        for (const char c : port) {
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Checked after each digit, so a long run of digits stops early and cannot wrap the
            // unsigned value: "65536" fails on its last digit, when 6553 * 10 + 6 passes the
            // limit.
            if (value > 65535) {
                return failed("invalid port");
            }
        }
        parsed.port = static_cast<std::uint16_t>(value);
    } else if (!isServiceName(port)) {
        return failed("invalid port");
    } else if (const auto service = lookUpService(port)) {
        parsed.port = *service;
    } else {
        return failed("unknown port");
    }
    return parsed;
}

Listener listen(std::string_view address) {
    Listener listener;
    auto parsed = parseListenAddress(address);
    if (auto* failure = std::get_if<std::string>(&parsed)) {
        listener.failure = std::move(*failure);
        return listener;
    }
    const ListenAddress& where = std::get<ListenAddress>(parsed);
    auto state = std::make_shared<ListenerState>();
    const int threads = ioThreadCount();
    // The hint of 1 tells asio that a single thread will run each context.
    for (int i = 0; i < threads; ++i) {
        state->contexts.push_back(std::make_unique<asio::io_context>(1));
    }
    state->acceptor.emplace(*state->contexts.front());
    asio::ip::tcp::acceptor& acceptor = *state->acceptor;

    // make_address cannot throw here, since parseListenAddress has already accepted the same text.
    const auto ip = where.host.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                       : asio::ip::make_address(where.host);
    const asio::ip::tcp::endpoint endpoint(ip, where.port);
    boost::system::error_code error;
    // Reads `error` by reference, so it must be called before another step overwrites it.
    const auto fail = [&](std::string_view step) {
        listener.failure = "listen tcp " + std::string(address) + ": " + std::string(step) + ": " +
                           error.message();
        return std::move(listener);
    };
    acceptor.open(endpoint.protocol(), error);
    if (error) {
        return fail("socket");
    }
    if (ip.is_v6() && where.host.empty()) {
        // One socket for both families: IPv4 peers arrive as IPv4-mapped addresses.
        acceptor.set_option(asio::ip::v6_only(false), error);
    }
    // Has to come before bind: it lets a restarted server take its port while old connections
    // linger in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true), error);
    setConnectionOptions(acceptor.native_handle());
    acceptor.bind(endpoint, error);
    if (error) {
        return fail("bind");
    }
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        return fail("listen");
    }
    // The accept loop takes connections until the queue is empty, which it learns from
    // EAGAIN.
    acceptor.native_non_blocking(true, error);
    if (error) {
        return fail("listen");
    }
    // Asks the socket for its address instead of using the requested one: with port 0 the kernel
    // picks the port, and only the socket knows it.
    const auto local = acceptor.local_endpoint(error);
    listener.port = local.port();
    state->addressText =
        local.address().is_v6()
            ? "[" + local.address().to_string() + "]:" + std::to_string(local.port())
            : local.address().to_string() + ":" + std::to_string(local.port());
    listener.state = std::move(state);
    return listener;
}

}  // namespace murla
