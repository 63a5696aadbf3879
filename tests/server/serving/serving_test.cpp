// Serving listeners: what ends it, the configured address, passed sockets.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "running_server.h"
#include "server/http/router.h"
#include "server/net/listen.h"
#include "server/net/listener.h"
#include "server/net/listener_state.h"
#include "server/serving/serve.h"

namespace murla::test {
namespace {

// The running server already holds this port, so a second listen() on it comes back with no state
// and a failure text. serveListener must return that same text at once. If it tried to serve, this
// call, made on the test's own thread, would not come back.
TEST(Serving, AListenerThatFailedEndsServingWithItsFailure) {
    RunningServer running;
    Listener second = listen("127.0.0.1:" + std::to_string(running.listener.port));
    ASSERT_FALSE(second.state);
    // This server writes into the pipes of `running`, which is declared first and therefore
    // outlives it.
    Server server = createServer({.out = running.out.writeEnd, .err = running.err.writeEnd});
    ServingState serving;
    EXPECT_EQ(serveListener(server, second, serving), second.failure);
}

// The port text goes into the messages exactly as configured: " 81" keeps its blank and gives
// "listen tcp : 81: invalid port", while 99999 is a number above 65535. Debug mode is set because
// the expected lines are debug output.
TEST(Serving, TheConfiguredPortIsTakenUnchangedAndItsFailureReported) {
    setRunMode(RunMode::Debug);
    Pipe err;
    for (const std::string_view port : {"99999", " 81"}) {
        const Server server = createServer({.out = err.writeEnd, .err = err.writeEnd});
        // Throws away whatever creating the server wrote, so that the exact comparison below
        // covers the lines of serveConfigured alone.
        drainPipe(err.readEnd);
        const std::string failure = serveConfigured(server, {.port = std::string(port)}).failure;
        EXPECT_EQ(failure, "listen tcp :" + std::string(port) + ": invalid port");
        EXPECT_EQ(drainPipe(err.readEnd),
                  "[MURLA-debug] Environment variable PORT=\"" + std::string(port) +
                      "\"\n[MURLA-debug] Listening and serving HTTP on :" + std::string(port) +
                      "\n[MURLA-debug] [ERROR] " + failure + "\n");
    }
}

// The stop is noted in the ServingState before anything serves with it, so the state has to
// remember it. serveListener runs on this thread and nobody stops it later: a forgotten stop would
// hang the test.
TEST(Serving, AStopBeforeServingReturnsAtOnce) {
    setRunMode(RunMode::Test);
    Pipe pipe;
    Server server = createServer({.out = pipe.writeEnd, .err = pipe.writeEnd});
    Listener listener = listen("127.0.0.1:0");
    ASSERT_TRUE(listener.state);
    // Port 0 asks the system for a free port; the listener must report the one it was given, not
    // the 0 it was asked for.
    EXPECT_NE(listener.port, 0);
    ServingState serving;
    stopServing(serving);
    EXPECT_EQ(serveListener(server, listener, serving), "server stopped");
}

// A host name in place of an IP address is refused, and addressUnreadable is set along with the
// failure text. The "Listening and serving" line is expected even though the listen fails.
TEST(Serving, AListenAddressThatIsNoAddressFailsAsUnreadable) {
    setRunMode(RunMode::Debug);
    Pipe err;
    Server server = createServer({.out = err.writeEnd, .err = err.writeEnd});
    drainPipe(err.readEnd);
    const ServingEnd end = serveConfigured(server, {.port = "0", .listenAddress = "localhost6"});
    EXPECT_EQ(end.failure, "listen tcp localhost6:0: invalid host (an IP address is needed)");
    EXPECT_TRUE(end.addressUnreadable);
    EXPECT_NE(drainPipe(err.readEnd).find("Listening and serving HTTP on localhost6:0\n"),
              std::string::npos);
}

// A listening Unix stream socket made with plain system calls, standing for one opened by another
// process. The destructor removes the directory and the socket file in it; it does not close `fd`,
// which the test passes on to listenOn.
struct UnixListening {
    std::filesystem::path dir;
    std::string path;
    int fd = -1;
    UnixListening() {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/murla-unix.XXXXXX";
        dir = ::mkdtemp(pattern);
        path = (dir / "s").string();
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The extra byte copies the closing NUL. The path is 24 characters long, which fits easily
        // into sun_path.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 16), 0);
    }
    ~UnixListening() { std::filesystem::remove_all(dir); }
    RawConnection connect() const {
        RawConnection connection;
        connection.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::connect(connection.fd, reinterpret_cast<sockaddr*>(&address), sizeof address),
                  0);
        // A hang guard, as for TCP connections.
        const timeval limit{20, 0};
        ::setsockopt(connection.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return connection;
    }
};

// Sockets made elsewhere (socket activation) are served as they are, Unix ones too.
TEST(Serving, PassedTcpAndUnixSocketsAreServed) {
    setRunMode(RunMode::Test);
    Pipe out;
    Pipe err;
    Server server = createServer({.out = out.writeEnd, .err = err.writeEnd});
    addRoute(server, "GET", "/", greeting, "greeting");

    Listener tcp = listen("127.0.0.1:0");
    // Without a state there is no socket to duplicate below, so a failed listen ends the test
    // here.
    ASSERT_TRUE(tcp.state);
    // Take the descriptor over from a listener that then never serves.
    const int tcpFd = ::dup(tcp.state->sockets.front()->fd.get());
    UnixListening local;
    const int fds[] = {tcpFd, local.fd};
    // One Listener is made from both descriptors. The addresses checked next come in the order of
    // the array, TCP before Unix.
    Listener passed = listenOn(fds);
    ASSERT_TRUE(passed.state) << passed.failure;
    EXPECT_EQ(listeningAddresses(passed),
              "127.0.0.1:" + std::to_string(tcp.port) + ", unix:" + local.path);
    std::string failure;
    ServingState servingState;
    // `failure` is written on the serving thread and read only after join(), which is what orders
    // the two accesses.
    std::thread serving([&] { failure = serveListener(server, passed, servingState); });

    RawConnection overUnix = local.connect();
    // The header names a client address that the access log must show in place of "unix"; the next
    // request sends none and must be logged as "unix".
    sendAll(overUnix, get("/", "X-Real-Ip: 203.0.113.5\r\n"));
    ASSERT_TRUE(readAnswer(overUnix).has_value());
    RawConnection overUnixPlain = local.connect();
    sendAll(overUnixPlain, get("/"));
    const auto answer = readAnswer(overUnixPlain);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    RawConnection overTcp = connectTo(tcp.port);
    sendAll(overTcp, get("/"));
    ASSERT_TRUE(readAnswer(overTcp).has_value());

    stopServing(servingState);
    serving.join();
    EXPECT_EQ(failure, "server stopped");
    // Drained only after the join, when serveListener has returned and no request is left to add a
    // line.
    const std::vector<std::string> logged = lines(drainPipe(out.readEnd));
    ASSERT_EQ(logged.size(), 3u);
    // A Unix-socket peer is as local as loopback: trusted as a proxy by default. Each
    // line follows its own answer, so lines of different connections may come in
    // either order.
    for (const char* client : {" | 203.0.113.5 |", " | unix |", " | 127.0.0.1 |"}) {
        EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                                [&](const std::string& line) {
                                    return line.find(client) != std::string::npos;
                                }),
                  1)
            << client;
    }
}

}  // namespace
}  // namespace murla::test
