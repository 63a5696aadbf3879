// Listening: parsing the address, opening and binding TCP sockets (both loopback
// addresses for localhost), and adopting passed ones.

#include "server/net/listen.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "server/net/client_address.h"
#include "server/net/listener.h"
#include "server/net/listener_state.h"
#include "text/decimal.h"

namespace murla {
namespace {

namespace asio = boost::asio;

// Turns an address text, or descriptors passed by the service manager, into a Listener that holds
// its listening sockets or the reason there are none. A text is split into host and port, the host
// is checked, and the port is read as a number or looked up by service name; then a socket is
// made, bound and put in a ListenerState. Passed descriptors skip the parsing and are checked and
// adopted instead. Both ways record the address text from the socket itself, so a port chosen by
// the system shows its real number. The state reaches the Listener once all its sockets have
// succeeded; on failure it stays empty and the failure text is set.
bool isDecimal(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps text with blanks, colons or other stray characters away from the services lookup, so it
// counts as a malformed port and not as an unknown one. The cast matters: isalnum is undefined for
// a negative char.
bool isServiceName(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' ||
               c == '.' || c == '+';
    });
}

// Uses the reentrant lookup, whose strings live in `scratch` and not in static storage shared
// between threads. A return of 0 with `found` still null means the name is not in the database, so
// both are tested.
std::optional<std::uint16_t> lookUpService(std::string_view name) {
    servent entry{};
    servent* found = nullptr;
    std::array<char, 4096> scratch;
    // The C call needs a terminating null, which a string_view does not promise.
    const std::string text(name);
    if (::getservbyname_r(text.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) !=
            0 ||
        found == nullptr) {
        return std::nullopt;
    }
    // s_port is an int that holds a 16-bit value in network byte order, so it is narrowed before
    // the bytes are swapped.
    return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// Used twice: the idle time before the first keep-alive probe and the gap between probes.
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

}  // namespace

namespace {

// Both views point into the text being split, so they are good only as long as that text.
// `bracketed` remembers brackets that were cut off the host.
struct HostPortText {
    std::string_view host;
    std::string_view port;
    bool bracketed = false;
};

// The two forms differ for a bare IPv6 address. "::1:80" splits at the last colon into "::1" and
// "80", but at the first colon into an empty host and the port ":1:80", which is refused later as
// a port.
std::optional<HostPortText> splitHostPort(std::string_view text, bool atLastColon) {
    HostPortText split;
    if (atLastColon) {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        split.host = text.substr(0, colon);
        split.port = text.substr(colon + 1);
        if (split.host.size() >= 2 && split.host.front() == '[' && split.host.back() == ']') {
            split.host = split.host.substr(1, split.host.size() - 2);
            split.bracketed = true;
        }
    } else if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        // The length is tested before text[close + 1] is read, so "[::1]" without a port ends
        // here. In "[::1]:80" the bracket is at 4 and the colon at 5, so the host is "::1" and the
        // port starts at 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        split.host = text.substr(1, close - 1);
        split.port = text.substr(close + 2);
        split.bracketed = true;
    } else {
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        split.host = text.substr(0, colon);
        split.port = text.substr(colon + 1);
    }
    return split;
}

bool isAcceptedHost(const HostPortText& split, const HostPortForm& form) {
    if (split.host.empty() && form.anyInterface) {
        return true;
    }
    // When brackets tell the IP version, "[localhost]" falls through to the IPv6 parser, which
    // refuses it.
    if (split.host == kLocalhost && !(split.bracketed && form.versionByBrackets)) {
        return true;
    }
    boost::system::error_code error;
    const std::string host(split.host);
    // An empty host that the form does not allow also gets here, and fails as no IP address.
    if (!form.versionByBrackets) {
        asio::ip::make_address(host, error);
    } else if (split.bracketed) {
        asio::ip::make_address_v6(host, error);
    } else {
        asio::ip::make_address_v4(host, error);
    }
    return !error;
}

}  // namespace

std::string tcpListenAddress(std::string_view host, std::string_view port) {
    return host.empty() ? ":" + std::string(port) : joinHostPort(host, port);
}

// The host is checked before the port, so a text with both wrong reports the host. Port 0 passes
// and later lets the system choose one.
Result<ListenAddress> parseHostPort(std::string_view text, const HostPortForm& form) {
    const std::optional<HostPortText> split = splitHostPort(text, form.atLastColon);
    if (!split) {
        return Failure{std::string(form.noPort)};
    }
    if (!isAcceptedHost(*split, form)) {
        return Failure{std::string(form.badHost)};
    }
    ListenAddress parsed;
    parsed.host = std::string(split->host);
    // A port of digits alone is read as a number and not looked up, so "70000" is a bad port, not
    // an unknown service. An empty port is not decimal: with service names allowed it fails
    // isServiceName, again as a bad port.
    if (!form.serviceNames || isDecimal(split->port)) {
        const auto value = parseDecimal(split->port, 65535);
        if (!value) {
            return Failure{std::string(form.badPort)};
        }
        parsed.port = static_cast<std::uint16_t>(*value);
    } else if (!isServiceName(split->port)) {
        return Failure{std::string(form.badPort)};
    } else if (const auto service = lookUpService(split->port)) {
        parsed.port = *service;
    } else {
        return Failure{std::string(form.unknownPort)};
    }
    return parsed;
}

Result<ListenAddress> parseListenAddress(std::string_view address) {
    static constexpr HostPortForm kListenForm{
        .atLastColon = false,
        .anyInterface = true,
        .versionByBrackets = false,
        .serviceNames = true,
        .noPort = "missing port in address",
        .badHost = "invalid host (an IP address is needed)",
        .badPort = "invalid port",
        .unknownPort = "unknown port",
    };
    Result<ListenAddress> parsed = parseHostPort(address, kListenForm);
    if (!parsed) {
        return Failure{"listen tcp " + std::string(address) + ": " + parsed.failure().text};
    }
    return parsed;
}

std::shared_ptr<ListenerState> makeListenerState() {
    return std::make_shared<ListenerState>();
}

// Asks the kernel for the bound address, so call it after bind. If that fails, or the family is
// neither Unix nor IP, the text is "fd " and the number.
std::string socketText(int fd) {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
        return "fd " + std::to_string(fd);
    }
    if (storage.ss_family == AF_UNIX) {
        const auto* local = reinterpret_cast<const sockaddr_un*>(&storage);
        // The kernel's size counts the family field as well as the path; an unnamed socket has no
        // path bytes and gives "unix:". The minimum below keeps the read inside sun_path.
        const std::size_t length =
            size > offsetof(sockaddr_un, sun_path) ? size - offsetof(sockaddr_un, sun_path) : 0;
        std::string path(local->sun_path, std::min(length, sizeof local->sun_path));
        // An abstract name begins with a null byte. It is replaced before the trailing nulls are
        // trimmed, so that its "@" survives the loop.
        if (!path.empty() && path.front() == '\0') {
            path.front() = '@';
        }
        while (!path.empty() && path.back() == '\0') {
            path.pop_back();
        }
        return "unix:" + path;
    }
    const auto local = ipEndpoint(storage, size);
    return local ? hostPortText(local->address(), local->port()) : "fd " + std::to_string(fd);
}

namespace {

// Gives 0 when the port cannot be read.
std::uint16_t boundPort(int fd) {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
        return 0;
    }
    const auto local = ipEndpoint(storage, size);
    return local ? local->port() : 0;
}

}  // namespace

// "::1" and "8080" give "[::1]:8080"; a host that already starts with a bracket, or has no colon,
// is left as it is.
std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string text;
    const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
    if (bracket) text.push_back('[');
    text.append(host);
    if (bracket) text.push_back(']');
    text.push_back(':');
    text.append(port);
    return text;
}

namespace {

// `step` names the system call that failed and `error` is its errno, kept as a number so that
// openListeningSocket can tell a missing IPv6 from other failures.
struct SocketFailure {
    std::string_view step;
    int error = 0;
};

// One socket at `ip` and `port`, listening, added to `state`'s sockets.
std::optional<SocketFailure> openSocket(ListenerState& state, const asio::ip::address& ip,
                                        std::uint16_t port, bool everyInterface) {
    const asio::ip::tcp::endpoint endpoint(ip, port);
    const auto fail = [](std::string_view step, int error) { return SocketFailure{step, error}; };
    // Non-blocking: each loop takes connections until the queue is empty, which it
    // learns from EAGAIN.
    UniqueFd fd(
        ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        return fail("socket", errno);
    }
    const int on = 1;
    const int off = 0;
    if (everyInterface) {
        // One socket for both families: IPv4 peers arrive as IPv4-mapped addresses.
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Set before listen, so that the first connection accepted already has the options.
    setConnectionOptions(fd.get());
    if (::bind(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
        return fail("bind", errno);
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        return fail("listen", errno);
    }
    auto socket = std::make_unique<ListeningSocket>();
    // Read after bind, to show the port really bound, and before `fd` is moved away on the next
    // line.
    socket->addressText = socketText(fd.get());
    socket->fd = std::move(fd);
    state.sockets.push_back(std::move(socket));
    return std::nullopt;
}

Result<void> openListeningSocket(ListenerState& state, const ListenAddress& where,
                                 std::string_view address) {
    const auto failed = [&](const SocketFailure& failure) {
        boost::system::error_code code(failure.error, boost::system::system_category());
        return Failure{"listen tcp " + std::string(address) + ": " + std::string(failure.step) +
                       ": " + code.message()};
    };
    if (where.host != kLocalhost) {
        const auto ip = where.host.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                           : asio::ip::make_address(where.host);
        if (const auto failure = openSocket(state, ip, where.port, where.host.empty())) {
            return failed(*failure);
        }
        return {};
    }
    // Both loopback addresses, on one port: the one the system picks for the first when
    // it is asked to. A host without IPv6 has only the first.
    if (const auto failure =
            openSocket(state, asio::ip::address_v4::loopback(), where.port, false)) {
        return failed(*failure);
    }
    const std::uint16_t port = boundPort(state.sockets.back()->fd.get());
    if (const auto failure = openSocket(state, asio::ip::address_v6::loopback(), port, false)) {
        // These two errors mean that the host has no IPv6 loopback. Others, such as the port being
        // taken on ::1, fail the whole call, and the IPv4 socket just added is removed.
        if (failure->error != EADDRNOTAVAIL && failure->error != EAFNOSUPPORT) {
            state.sockets.pop_back();
            return failed(*failure);
        }
    }
    return {};
}

Result<void> adoptListeningSocket(ListenerState& state, int fd) {
    // The result is positive for a match, 0 for none and negative on error, hence the test for <=
    // 0. AF_UNSPEC accepts any family, and the final 1 requires a listening socket.
    if (::sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
        return Failure{"socket activation: descriptor " + std::to_string(fd) +
                       " is not a listening stream socket"};
    }
    auto socket = std::make_unique<ListeningSocket>();
    socket->addressText = socketText(fd);
    const bool isUnix = socket->addressText.starts_with("unix:");
    socket->fd.reset(fd);
    // A passed socket may be blocking, and an accept on an empty queue would then hold up its
    // loop. The present flags are read first so that the others are kept.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        // Saved at once, since later calls may change errno.
        const int error = errno;
        socket->fd.release();
        return Failure{
            "socket activation: " + socket->addressText + ": " +
            boost::system::error_code(error, boost::system::system_category()).message()};
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The options are TCP ones, apart from keep-alive, and have no use on a Unix socket.
    if (!isUnix) {
        setConnectionOptions(fd);
    }
    state.sockets.push_back(std::move(socket));
    return {};
}

}  // namespace

Listener listen(std::string_view address) {
    Listener listener;
    const Result<ListenAddress> parsed = parseListenAddress(address);
    if (!parsed) {
        listener.failure = parsed.failure().text;
        // Separates a malformed address from a failure to open the socket, which the other
        // overload reports without this flag.
        listener.addressUnreadable = true;
        return listener;
    }
    return listen(parsed.value(), address);
}

Listener listen(const ListenAddress& where, std::string_view address) {
    Listener listener;
    auto state = makeListenerState();
    if (const Result<void> opened = openListeningSocket(*state, where, address); !opened) {
        listener.failure = opened.failure().text;
        return listener;
    }
    // Success leaves at least one socket, so front() is valid; for localhost both sockets share
    // this port.
    listener.port = boundPort(state->sockets.front()->fd.get());
    listener.state = std::move(state);
    return listener;
}

std::vector<int> passedSockets() {
    // Unsetting LISTEN_FDS keeps the sockets from looking passed to anything started later.
    const int count = ::sd_listen_fds(1);
    std::vector<int> fds;
    // Two passed sockets give descriptors 3 and 4. A negative count, which reports an error, gives
    // an empty list, just as 0 does.
    for (int i = 0; i < count; ++i) {
        fds.push_back(SD_LISTEN_FDS_START + i);
    }
    return fds;
}

// All or nothing: the first descriptor refused ends the call with no state. `port` stays 0, since
// the sockets may have different ports or none.
Listener listenOn(std::span<const int> fds) {
    Listener listener;
    auto state = makeListenerState();
    for (const int fd : fds) {
        if (const Result<void> adopted = adoptListeningSocket(*state, fd); !adopted) {
            listener.failure = adopted.failure().text;
            return listener;
        }
    }
    if (state->sockets.empty()) {
        listener.failure = "socket activation: no socket passed";
        return listener;
    }
    listener.state = std::move(state);
    return listener;
}

std::string listeningAddresses(const Listener& listener) {
    std::string text;
    if (!listener.state) {
        return text;
    }
    for (const auto& socket : listener.state->sockets) {
        if (!text.empty()) text.append(", ");
        text.append(socket->addressText);
    }
    return text;
}

}  // namespace murla
