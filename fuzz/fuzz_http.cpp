// Any bytes sent to a server on a loopback connection must give a stream of
// well-formed answers ending in a closed connection: never a crash, a hang, or bytes
// that are not an HTTP/1.1 answer. Each input goes to the main listener, whose
// requests are counted, and then to the admin listener served beside it.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "logging/run_mode.h"
#include "server/http/context.h"
#include "server/http/json_answer.h"
#include "server/http/router.h"
#include "server/http/server.h"
#include "server/net/listen.h"
#include "server/net/listener.h"
#include "server/serving/serve.h"
#include "service/admin_endpoints.h"
#include "service/settings.h"
#include "token/token_keeper.h"

namespace {

constexpr int kAnswerWaitMs = 20'000;  // a guard against a hang, not a timing

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "http answer check failed: %s\n", what);
        std::abort();
    }
}

murla::Task greeting(murla::Context& context) {
    murla::answerJson(context, 200, "msg", "hello <b>&");
    co_return;
}

murla::Task viewToken(murla::Context& context) {
    murla::answerJson(
        context, 200,
        {{"Token", std::string_view("24.abc")}, {"ExpiresTime", std::int64_t{-62135596800}}});
    co_return;
}

murla::Task failing(murla::Context&) {
    throw std::runtime_error("handler failed");
    co_return;
}

std::uint16_t serverPort = 0;
std::uint16_t adminPort = 0;

void startServer() {
    murla::setRunMode(murla::RunMode::Release);
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Never destroyed: the serving threads run until the process ends, and exit
    // must not tear down what they are using.
    auto* server = new murla::Server(murla::createServer({sink, sink}));
    murla::addRoute(*server, "GET", "/", greeting, "greeting");
    murla::addRoute(*server, "GET", "/api/token", viewToken, "viewToken");
    murla::addRoute(*server, "GET", "/panic", failing, "failing");
    // A keeper that never holds a token: /readyz answers 503 and /metrics has no expiry.
    auto* credentials = new murla::Credentials();
    credentials->keepers.push_back(std::make_unique<murla::TokenKeeper>());
    const murla::ServiceSettings settings;
    auto metrics = murla::makeServiceMetrics(*credentials, settings);
    murla::countRequests(*server, metrics);
    auto* admin =
        new murla::Server(murla::createAdminServer(*server, metrics, *credentials, settings));
    auto* listener = new murla::Listener(murla::listen("127.0.0.1:0"));
    auto* adminListener = new murla::Listener(murla::listen("127.0.0.1:0"));
    check(listener->state != nullptr && adminListener->state != nullptr, "listen on 127.0.0.1");
    serverPort = listener->port;
    adminPort = adminListener->port;
    auto* sides = new murla::SideListener{admin, adminListener};
    auto* serving = new murla::ServingState;
    std::thread([server, listener, sides, serving] {
        murla::serveListener(*server, *listener, *serving, std::span(sides, 1));
    }).detach();
}

struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (result != 0 && errno == EINTR) {
        // An interrupted connect goes on in the background; it has ended once the
        // socket is writable, and its outcome is the socket's error.
        pollfd poller{fd, POLLOUT, 0};
        while (::poll(&poller, 1, -1) < 0 && errno == EINTR) {
        }
        int failure = 0;
        socklen_t size = sizeof failure;
        check(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) == 0, "getsockopt");
        errno = failure;
        result = failure == 0 ? 0 : -1;
    }
    if (result != 0) {
        std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
        check(false, "connect");
    }
    return fd;
}

// The fuzzer's unit-timeout alarm interrupts poll, which is never restarted.
bool waitReady(pollfd& poller) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&poller, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR) return ready == 1;
    }
}

// Sends everything while reading what comes back, so that neither side can block
// the other on a full socket buffer; then half-closes and reads to the end.
std::string exchange(int fd, std::string_view request) {
    std::string answers;
    bool halfClosed = false;
    char buffer[16384];
    for (;;) {
        if (request.empty() && !halfClosed) {
            ::shutdown(fd, SHUT_WR);
            halfClosed = true;
        }
        pollfd poller{fd, static_cast<short>(POLLIN | (request.empty() ? 0 : POLLOUT)), 0};
        check(waitReady(poller), "the connection neither answered nor closed");
        if (poller.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return answers;  // closed, or reset after a refusal
            answers.append(buffer, static_cast<std::size_t>(count));
        }
        if ((poller.revents & POLLOUT) && !request.empty()) {
            const ssize_t count = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) {
                request = {};  // the server closed its side; read what it said
                continue;
            }
            request.remove_prefix(static_cast<std::size_t>(count));
        }
    }
}

bool isKnownStatus(int status) {
    switch (status) {
        case 100:
        case 200:
        case 301:
        case 307:
        case 400:
        case 404:
        case 413:
        case 431:
        case 500:
        case 501:
        case 503:
            return true;
        default:
            return false;
    }
}

// Consumes one answer from the front of `stream`.
void takeAnswer(std::string_view& stream) {
    check(stream.starts_with("HTTP/1.1 "), "status line");
    const auto headEnd = stream.find("\r\n\r\n");
    check(headEnd != std::string_view::npos, "a complete head");
    const std::string_view head = stream.substr(0, headEnd + 2);
    stream.remove_prefix(headEnd + 4);

    int status = 0;
    const auto [end, error] = std::from_chars(head.data() + 9, head.data() + 12, status);
    check(error == std::errc() && end == head.data() + 12 && head[12] == ' ', "three-digit status");
    check(isKnownStatus(status), "a status the server gives");

    std::size_t pos = head.find("\r\n") + 2;
    long long contentLength = -1;
    while (pos < head.size()) {
        const auto lineEnd = head.find("\r\n", pos);
        const std::string_view line = head.substr(pos, lineEnd - pos);
        pos = lineEnd + 2;
        check(line.find_first_of("\r\n") == std::string_view::npos, "header line without CR or LF");
        const auto colon = line.find(": ");
        check(colon != std::string_view::npos && colon > 0, "Name: value");
        if (boost::beast::iequals(line.substr(0, colon), "Content-Length")) {
            const std::string_view value = line.substr(colon + 2);
            const auto parsed =
                std::from_chars(value.data(), value.data() + value.size(), contentLength);
            check(parsed.ec == std::errc() && parsed.ptr == value.data() + value.size(),
                  "numeric length");
        }
    }
    if (status < 200) {
        check(contentLength < 0, "no length on an interim answer");
        return;
    }
    check(contentLength >= 0, "every final answer carries its length");
    const auto length = static_cast<std::size_t>(contentLength);
    // A HEAD answer announces the length without the body; either way what follows
    // must be the end or the next answer.
    if (stream.size() >= length) {
        const std::string_view after = stream.substr(length);
        if (after.empty() || after.starts_with("HTTP/1.1 ")) {
            stream = after;
            return;
        }
    }
    check(stream.empty() || stream.starts_with("HTTP/1.1 "), "body of the announced length");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view request(reinterpret_cast<const char*>(data), size);
    for (const std::uint16_t port : {serverPort, adminPort}) {
        Socket socket{connectTo(port)};
        const std::string answers = exchange(socket.fd, request);
        std::string_view stream(answers);
        while (!stream.empty()) {
            takeAnswer(stream);
        }
    }
    return 0;
}
