#include "http_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/string.hpp>
#include <charconv>
#include <thread>
#include <utility>

namespace murla::test {
namespace {

using Clock = std::chrono::steady_clock;

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return; otherwise SIGPIPE would end the test process.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace

std::optional<HttpAnswer> takeAnswer(std::string& bytes, bool& malformed) {
    malformed = false;
    constexpr std::string_view kVersion = "HTTP/1.1 ";
    if (bytes.size() < kVersion.size()) {
        // Too short to judge in full: "HTT" may still grow into an answer, while "HTX" cannot.
        malformed = !std::string_view(kVersion).starts_with(bytes);
        return std::nullopt;
    }
    if (!bytes.starts_with(kVersion)) {
        malformed = true;
        return std::nullopt;
    }
    const auto headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;

    HttpAnswer answer;
    answer.head = bytes.substr(0, headEnd + 4);
    const std::string_view head(answer.head);
    const auto [end, error] =
        std::from_chars(head.data() + 9, head.data() + head.size(), answer.status);
    // The number must take up offsets 9 to 11 with a blank after it, as in "HTTP/1.1 200 OK".
    // Reading *end stays in range because the head runs at least to offset 12, its blank line
    // included.
    if (error != std::errc() || end != head.data() + 12 || *end != ' ') {
        malformed = true;
        return std::nullopt;
    }
    long long length = -1;
    std::size_t pos = head.find("\r\n") + 2;
    // The head's last two bytes are the CR LF of the blank line, so the loop stops when pos
    // reaches them. Every line before that has a CR LF to find.
    while (pos + 2 < head.size()) {
        const auto lineEnd = head.find("\r\n", pos);
        const std::string_view line = head.substr(pos, lineEnd - pos);
        pos = lineEnd + 2;
        const auto colon = line.find(": ");
        // The line was cut at the first CR LF, so a CR or LF still in it stands alone and is
        // refused.
        if (colon == std::string_view::npos || colon == 0 ||
            line.find_first_of("\r\n") != std::string_view::npos) {
            malformed = true;
            return std::nullopt;
        }
        if (boost::beast::iequals(line.substr(0, colon), "Content-Length")) {
            const std::string_view value = line.substr(colon + 2);
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), length);
            // The digits must fill the whole value: "12 " and "12a" leave a rest, and a number too
            // large for long long sets ec.
            if (parsed.ec != std::errc() || parsed.ptr != value.data() + value.size() ||
                length < 0) {
                malformed = true;
                return std::nullopt;
            }
        }
    }
    // A 304 and a 204 have no body, and need not say so.
    if (length < 0 && (answer.status == 304 || answer.status == 204)) length = 0;
    if (length < 0) {
        malformed = true;  // every other answer of the service carries its length
        return std::nullopt;
    }
    const std::size_t total = headEnd + 4 + static_cast<std::size_t>(length);
    // The body is still arriving. `bytes` stays untouched, so the next call parses the same head
    // again with more behind it.
    if (bytes.size() < total) return std::nullopt;
    answer.body = bytes.substr(headEnd + 4, static_cast<std::size_t>(length));
    // Removes just this answer; what follows it stays for the next call.
    bytes.erase(0, total);
    return answer;
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
Connection::Connection(Connection&& other) noexcept
    : fd(std::exchange(other.fd, -1)), pending(std::move(other.pending)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this test a self-move would close the connection's own descriptor.
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(other.fd, -1);
        pending = std::move(other.pending);
    }
    return *this;
}

Connection::~Connection() {
    if (fd >= 0) ::close(fd);
}

Connection connectLoopback(int port) {
    Connection connection;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return connection;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return connection;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Ownership passes to the Connection only once connected; the failure paths before this return
    // it with fd still -1.
    connection.fd = fd;
    return connection;
}

// Use a connection again only after it gave an answer. A failed call leaves the descriptor open
// and any partial bytes in pending, so a late answer would be taken for that of the next request.
std::optional<HttpAnswer> get(Connection& connection, std::string_view path,
                              std::chrono::milliseconds limit) {
    if (connection.fd < 0) return std::nullopt;
    std::string request = "GET ";
    request.append(path);
    request.append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (!sendAll(connection.fd, request)) return std::nullopt;

    // One deadline covers the whole answer, however many reads it takes. It starts after the
    // request is sent.
    const auto deadline = Clock::now() + limit;
    char buffer[16384];
    for (;;) {
        bool malformed = false;
        if (auto answer = takeAnswer(connection.pending, malformed)) return answer;
        if (malformed) return std::nullopt;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd poller{connection.fd, POLLIN, 0};
        // Anything but 1 ends the call: 0 is a timeout, -1 an error, an interrupting signal
        // included.
        if (::poll(&poller, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
        const ssize_t count = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (count <= 0) return std::nullopt;
        connection.pending.append(buffer, static_cast<std::size_t>(count));
    }
}

std::optional<HttpAnswer> getOnce(int port, std::string_view path,
                                  std::chrono::milliseconds limit) {
    Connection connection = connectLoopback(port);
    return get(connection, path, limit);
}

bool waitForPort(int port, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // The temporary Connection closes its socket at the end of this condition, so the server
        // sees a connection without a request.
        if (connectLoopback(port).fd >= 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::optional<ViewedToken> parseViewToken(std::string_view body) {
    constexpr std::string_view kStart = "{\"Token\":\"";
    constexpr std::string_view kMiddle = "\",\"ExpiresTime\":";
    if (!body.starts_with(kStart) || !body.ends_with("}\n")) return std::nullopt;
    body.remove_prefix(kStart.size());
    // Both cuts fit, since the start holds no "}" and cannot overlap the end. A body of
    // {"Token":"abc","ExpiresTime":5} and a line feed becomes abc","ExpiresTime":5, which splits
    // into abc and 5. Escapes in the token are left as they are.
    body.remove_suffix(2);
    const auto middle = body.find(kMiddle);
    if (middle == std::string_view::npos) return std::nullopt;
    ViewedToken viewed;
    viewed.token = std::string(body.substr(0, middle));
    const std::string_view number = body.substr(middle + kMiddle.size());
    const auto parsed =
        std::from_chars(number.data(), number.data() + number.size(), viewed.expiresTime);
    if (parsed.ec != std::errc() || parsed.ptr != number.data() + number.size())
        return std::nullopt;
    return viewed;
}

}  // namespace murla::test
