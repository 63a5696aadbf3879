// The io threads' loops: every loop accepts on the shared socket, so a busy one leaves
// new connections to the others, and connections spread over the loops however they
// come; and a connection holds a request's buffers only while
// that request is being read, handled or written.

#include "server/serving/io_thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "logging/run_mode.h"
#include "running_server.h"
#include "server/http/context.h"
#include "server/http/json_answer.h"
#include "server/http/router.h"
#include "server/http/server.h"
#include "server/loop/loop.h"
#include "server/net/listen.h"
#include "server/net/listener.h"
#include "server/net/listener_state.h"
#include "server/serving/serve.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;

int allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Polls until `held` requests hold buffers; false after a generous hang guard.
bool waitForHeld(RunningServer& frame, std::size_t held) {
    for (int i = 0; i < 2000; ++i) {
        if (requestsHeld(frame.serving) == held) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST(Loops, ABlockedIoThreadLeavesNewConnectionsToTheOthers) {
    if (allowedCpus() < 2) {
        GTEST_SKIP() << "one CPU: one io thread";
    }
    setRunMode(RunMode::Test);
    Pipe out;
    Pipe err;
    Server server = createServer({.out = out.writeEnd, .err = err.writeEnd});
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Blocks its io thread outright, which a real handler must never do.
    addRoute(
        server, "GET", "/hold",
        [&entered, released](Context& context) -> Task {
            entered.set_value();
            released.wait();
            answerJson(context, 200, "msg", "held");
            co_return;
        },
        "hold");
    addRoute(server, "GET", "/", greeting, "greeting");
    Listener listener = listen("127.0.0.1:0");
    ASSERT_TRUE(listener.state) << listener.failure;
    ServingState state;
    std::thread serving([&] { serveListener(server, listener, state); });

    RawConnection holding = connectTo(listener.port);
    sendAll(holding, get("/hold"));
    ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
    // Whichever loop took the first connection is stuck in its handler.
    for (int i = 0; i < 4; ++i) {
        RawConnection other = connectTo(listener.port);
        sendAll(other, get("/"));
        const auto answer = readAnswer(other);
        ASSERT_TRUE(answer.has_value()) << "connection " << i << " was not served";
        EXPECT_EQ(answer->body, "{\"msg\":\"hello\"}\n");
    }
    release.set_value();
    const auto held = readAnswer(holding);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->body, "{\"msg\":\"held\"}\n");
    stopServing(state);
    serving.join();
}

// A client's pool grows one connection at a time, each kept open: the loops still
// share them, whichever loop the socket wakes.
TEST(Loops, ConnectionsOpenedOneByOneSpreadOverTheLoops) {
    setRunMode(RunMode::Test);
    for (const auto& [loops, share] : {std::pair{2, 0.7}, std::pair{4, 0.4}}) {
        SCOPED_TRACE(std::to_string(loops) + " io threads");
        Pipe out;
        Pipe err;
        Server server = createServer({.out = out.writeEnd, .err = err.writeEnd});
        // Names the loop that runs the request.
        addRoute(
            server, "GET", "/loop",
            [](Context& context) -> Task {
                answerJson(context, 200, "loop",
                           std::to_string(reinterpret_cast<std::uintptr_t>(runningLoop)));
                co_return;
            },
            "loop");
        Listener listener = listen("127.0.0.1:0");
        ASSERT_TRUE(listener.state) << listener.failure;
        ServingState state{.settings = {.ioThreads = loops}};
        std::thread serving([&] { serveListener(server, listener, state); });

        constexpr int kConnections = 200;
        std::vector<RawConnection> kept;
        std::map<std::string, int> perLoop;
        for (int i = 0; i < kConnections; ++i) {
            kept.push_back(connectTo(listener.port));
            sendAll(kept.back(), get("/loop"));
            const auto answer = readAnswer(kept.back());
            ASSERT_TRUE(answer.has_value()) << "connection " << i;
            ++perLoop[answer->body];
        }
        EXPECT_EQ(perLoop.size(), static_cast<std::size_t>(loops));
        for (const auto& [loop, count] : perLoop) {
            EXPECT_LE(count, share * kConnections) << loop;
        }
        stopServing(state);
        serving.join();
    }
}

// One client's pipelined requests, all read at once, are answered a few per turn: a
// request of another client on the same loop comes in between, not after all of them.
// The access log, written in the order of the answers, shows where it came.
TEST(Loops, APipeliningClientDoesNotHoldItsLoop) {
    setRunMode(RunMode::Test);
    Pipe out;
    Pipe err;
    Server server = createServer({.out = out.writeEnd, .err = err.writeEnd});
    // The first pipelined request holds the loop until the other client's request is
    // queued too, so both wait for the same turns however the threads are scheduled.
    static std::atomic<bool> othersRequestQueued;
    static std::atomic<bool> firstHeld;
    othersRequestQueued = false;
    firstHeld = false;
    addRoute(
        server, "GET", "/a",
        [](Context& context) -> Task {
            if (!firstHeld.exchange(true)) {
                while (!othersRequestQueued)
                    std::this_thread::sleep_for(1ms);
            }
            answerJson(context, 200, "msg", "hi");
            co_return;
        },
        "answer");
    addRoute(
        server, "GET", "/b",
        [](Context& context) -> Task {
            answerJson(context, 200, "msg", "hi");
            co_return;
        },
        "answer");
    Listener listener = listen("127.0.0.1:0");
    ASSERT_TRUE(listener.state) << listener.failure;
    // Room for all the pipelined answers at both ends: the server's writes never wait,
    // which would let the other client in whatever the loop's rule.
    const int room = 4 << 20;
    for (const auto& socket : listener.state->sockets) {
        ::setsockopt(socket->fd.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    ServingState state{.settings = {.ioThreads = 1}};
    std::thread serving([&] { serveListener(server, listener, state); });

    constexpr int kPipelined = 1500;  // one read's worth
    RawConnection other = connectTo(listener.port);
    sendAll(other, get("/b"));
    ASSERT_TRUE(readAnswer(other).has_value());
    RawConnection pipelining = connectTo(listener.port, "127.0.0.1", room);
    std::thread reader([&] {
        for (int i = 0; i < kPipelined; ++i) {
            if (!readAnswer(pipelining)) return;
        }
    });
    std::string burst;
    for (int i = 0; i < kPipelined; ++i)
        burst += get("/a");
    sendAll(pipelining, burst);
    sendAll(other, get("/b"));
    othersRequestQueued = true;
    EXPECT_TRUE(readAnswer(other).has_value());
    reader.join();
    waitForLoopsToWait(state);

    const std::string log = drainPipe(out.readEnd);
    const std::size_t first = log.find(" /b\n");
    const std::size_t second = log.find(" /b\n", first + 1);
    ASSERT_NE(second, std::string::npos) << log.substr(0, 400);
    std::size_t before = 0;
    for (std::size_t at = log.find(" /a\n"); at < second; at = log.find(" /a\n", at + 1)) {
        ++before;
    }
    EXPECT_LT(before, kPipelined / 2);
    stopServing(state);
    serving.join();
}

// The client's FIN may already be queued behind its request when the request is read:
// the answer still goes out, and then the connection closes.
TEST(Loops, ARequestFollowedByTheClientsShutdownIsAnsweredThenClosed) {
    RunningServer frame;
    // Two pipelined answers, and one that waits for work elsewhere.
    for (const auto& [target, requests] : {std::pair{"/", 2}, std::pair{"/slow", 1}}) {
        std::promise<void> release;
        slowRelease = &release;
        RawConnection connection = frame.connect();
        std::string bytes;
        for (int i = 0; i < requests; ++i)
            bytes += get(target);
        sendAll(connection, bytes);
        ASSERT_EQ(::shutdown(connection.fd, SHUT_WR), 0);
        release.set_value();
        for (int i = 0; i < requests; ++i) {
            const auto answer = readAnswer(connection);
            ASSERT_TRUE(answer.has_value()) << target << " answer " << i;
            EXPECT_EQ(answer->status, 200);
        }
        EXPECT_TRUE(closedByPeer(connection)) << target;
        slowRelease = nullptr;
    }
}

TEST(Loops, OnlyUnfinishedOrWaitingRequestsHoldBuffers) {
    RunningServer frame;
    std::vector<RawConnection> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(frame.connect());
        sendAll(idle.back(), get("/"));
        ASSERT_TRUE(readAnswer(idle.back()).has_value());
    }
    // Twenty kept connections, all idle.
    EXPECT_TRUE(waitForHeld(frame, 0));

    RawConnection partial = frame.connect();
    sendAll(partial, "GET / HTTP/1.1\r\nHo");
    EXPECT_TRUE(waitForHeld(frame, 1));

    std::promise<void> release;
    slowRelease = &release;
    RawConnection waiting = frame.connect();
    sendAll(waiting, get("/slow"));
    EXPECT_TRUE(waitForHeld(frame, 2));

    sendAll(partial, "st: x\r\n\r\n");
    const auto answer = readAnswer(partial);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(waitForHeld(frame, 1));

    release.set_value();
    ASSERT_TRUE(readAnswer(waiting).has_value());
    slowRelease = nullptr;
    EXPECT_TRUE(waitForHeld(frame, 0));
    // The idle ones are still served.
    sendAll(idle.front(), get("/"));
    EXPECT_TRUE(readAnswer(idle.front()).has_value());
}

// A connection handed to a loop is counted for it at once; one the loop ends before
// taking is closed and uncounted, or the other loops would spread around a phantom.
TEST(Loops, AConnectionHandedToAnEndingLoopIsClosedAndUncounted) {
    Pipe err;
    const Server server = createServer({.out = err.writeEnd, .err = err.writeEnd});
    ServingState serving;
    std::string failure;
    const std::unique_ptr<IoThread> thread = makeIoThread(serving, failure);
    ASSERT_TRUE(thread);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    thread->connections.open.fetch_add(1);
    ASSERT_TRUE(handOver(*thread->connections.loop.mailbox, {.fd = ends[0], .target = &server}));
    wakeToStop(*thread->connections.loop.mailbox);
    runIoThread(*thread);
    EXPECT_EQ(thread->connections.open.load(), 0U);
    char byte = 0;
    EXPECT_EQ(::read(ends[1], &byte, 1), 0) << "the handed socket is closed";
    ::close(ends[1]);
}

}  // namespace
}  // namespace murla::test
