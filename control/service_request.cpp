// A blocking client of the simplest kind: connect, write the request with
// "Connection: close", read to the end, and take the status line and the body.

#include "control/service_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/net/listen.h"
#include "system/unique_fd.h"
#include "system/write_all.h"
#include "text/decimal.h"

namespace murla::control {
namespace {

using Clock = std::chrono::steady_clock;

// Far above any answer of the service; a bound on what a stranger listening there could send.
constexpr std::size_t kAnswerLimit = 1 << 20;

// Either `fd` holds a connected socket or `failure` says why there is none, and the caller tells
// them apart by `fd` alone. Both flags stay false for faults found before connecting, such as an
// overlong path or a failed socket().
struct Connected {
    UniqueFd fd{};
    std::string failure{};
    bool notRunning = false;
    bool noAnswer = false;
};

// Clamped at 0 because poll() takes a negative timeout as "wait for ever". Once the deadline has
// passed, a poll still looks at the socket once and returns at once.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The socket is non-blocking from its creation, so that every wait goes through poll() and counts
// against the caller's deadline.
Connected connectTo(const ServicePlace& place, Clock::time_point deadline) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNIX;
    if (!place.unixPath.empty()) {
        auto* address = reinterpret_cast<sockaddr_un*>(&storage);
        address->sun_family = AF_UNIX;
        // `>=` keeps one byte for the terminating NUL, which the zeroed storage already holds.
        // With a 108-byte sun_path the longest path is 107 bytes.
        if (place.unixPath.size() >= sizeof address->sun_path) {
            return {.failure = "the socket path is too long"};
        }
        std::memcpy(address->sun_path, place.unixPath.data(), place.unixPath.size());
        length = sizeof(sockaddr_un);
    } else if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
               ::inet_pton(AF_INET, place.tcp.host.c_str(), &v4->sin_addr) == 1) {
        // The chained assignment keeps the family given to socket() equal to the one inside the
        // address. Both tries overlay the same storage, and inet_pton returns 1 only for a numeric
        // address of its family.
        family = v4->sin_family = AF_INET;
        v4->sin_port = htons(place.tcp.port);
        length = sizeof(sockaddr_in);
    } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
               ::inet_pton(AF_INET6, place.tcp.host.c_str(), &v6->sin6_addr) == 1) {
        family = v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(place.tcp.port);
        length = sizeof(sockaddr_in6);
    } else {
        // Host names end here too, since no lookup is made; "localhost" must first pass through
        // reachableAt.
        return {.failure = "not an IP address: " + place.tcp.host};
    }
    Connected connected{
        .fd = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0))};
    if (!connected.fd) return {.failure = "socket: " + describeError(errno)};
    const int fd = connected.fd.get();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) {
            // errno is copied before describeError runs, because building the text could change it
            // before `notRunning` is worked out.
            const int error = errno;
            return {.failure = describeError(error),
                    .notRunning = error == ECONNREFUSED || error == ENOENT};
        }
        pollfd poller{fd, POLLOUT, 0};
        if (::poll(&poller, 1, millisecondsUntil(deadline)) <= 0) {
            return {.failure = "no connection within the time limit", .noAnswer = true};
        }
        // A failed connect also ends the poll, so readiness alone proves nothing; the outcome is
        // the socket's pending error, with 0 for success.
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
            return {.failure = describeError(error), .notRunning = error == ECONNREFUSED};
        }
    }
    return connected;
}

// Sends first and polls only when a send makes no progress. A short send drops the bytes already
// taken and goes round again; false means an error or a passed deadline.
bool sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE,
        // which would by default end the process.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EINTR) return false;
        pollfd poller{fd, POLLOUT, 0};
        if (::poll(&poller, 1, millisecondsUntil(deadline)) <= 0) return false;
    }
    return true;
}

// Everything up to the end of the connection, or nothing past the deadline.
std::optional<std::string> receiveAll(int fd, Clock::time_point deadline) {
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        // The peer's close is what marks the end of the answer, which is why askService must send
        // "Connection: close".
        if (count == 0) return bytes;
        if (count > 0) {
            bytes.append(buffer, static_cast<std::size_t>(count));
            // Checked after the append, so `bytes` can pass the limit by at most one buffer before
            // it is given up.
            if (bytes.size() > kAnswerLimit) return std::nullopt;
            continue;
        }
        // An error after some data, such as a reset, still hands over what arrived and leaves
        // parseAnswer to judge it.
        if (errno != EAGAIN && errno != EINTR)
            return bytes.empty() ? std::nullopt : std::optional(bytes);
        pollfd poller{fd, POLLIN, 0};
        if (::poll(&poller, 1, millisecondsUntil(deadline)) <= 0) return std::nullopt;
    }
}

// In "HTTP/1.1 200 OK" the status is the three characters from offset 9. The size check matters
// for input like "HTTP/1." followed directly by the blank line: that is 11 bytes, too few for a
// whole status. The headers are not interpreted.
std::optional<ServiceAnswer> parseAnswer(std::string_view bytes) {
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (!bytes.starts_with("HTTP/1.") || headEnd == std::string_view::npos || bytes.size() < 12) {
        return std::nullopt;
    }
    const auto status = parseDecimal(bytes.substr(9, 3), 999);
    if (!status) return std::nullopt;
    return ServiceAnswer{.status = static_cast<int>(*status),
                         .body = std::string(bytes.substr(headEnd + 4))};
}

}  // namespace

ServicePlace reachableAt(const ListenAddress& address) {
    ServicePlace place{.tcp = address};
    // A wildcard is an address to listen on, not one to ask for, and connectTo takes numeric
    // addresses only. The port is kept from the copy made above.
    if (address.host.empty() || address.host == kLocalhost || address.host == "0.0.0.0") {
        place.tcp.host = "127.0.0.1";
    } else if (address.host == "::") {
        place.tcp.host = "::1";
    }
    return place;
}

std::string placeText(const ServicePlace& place) {
    // The path wins over the TCP address, the same precedence as in connectTo, so the text names
    // the place really tried.
    if (!place.unixPath.empty()) return "unix:" + place.unixPath;
    return joinHostPort(place.tcp.host, std::to_string(place.tcp.port));
}

ServiceExchange askService(const ServicePlace& place, const ServiceRequest& request) {
    // One deadline covers connecting, sending and receiving: with a limit of 10 seconds, a connect
    // that takes 4 leaves 6 for the rest. Any parsed status, 503 included, counts as an answer and
    // not as a failure.
    const Clock::time_point deadline = Clock::now() + request.limit;
    Connected connected = connectTo(place, deadline);
    if (!connected.fd) {
        return {.failure = connected.failure,
                .notRunning = connected.notRunning,
                .noAnswer = connected.noAnswer};
    }
    std::string head = request.method + " " + request.target +
                       " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    for (const auto& [name, value] : request.headers)
        head.append(name).append(": ").append(value).append("\r\n");
    // A ServiceRequest has no body, so a POST says outright that nothing follows the head.
    if (request.method == "POST") head.append("Content-Length: 0\r\n");
    head.append("\r\n");
    if (!sendAll(connected.fd.get(), head, deadline)) {
        return {.failure = "the request could not be sent: " + describeError(errno)};
    }
    const std::optional<std::string> bytes = receiveAll(connected.fd.get(), deadline);
    if (!bytes) return {.failure = "no whole answer within the time limit", .noAnswer = true};
    std::optional<ServiceAnswer> answer = parseAnswer(*bytes);
    if (!answer) return {.failure = "the answer is no HTTP answer", .noAnswer = true};
    return {.answer = std::move(answer)};
}

}  // namespace murla::control
