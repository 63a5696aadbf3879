// The watchdog is fed only while every io loop turns: a handler that blocks its loop
// (which a handler must never do) stops the pings until it returns.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "notify_socket.h"
#include "raw_http.h"
#include "server/http/json_answer.h"
#include "server/http/router.h"
#include "server/http/server.h"
#include "server/net/listen.h"
#include "server/net/listener.h"
#include "server/serving/serve.h"
#include "service_manager/service_manager.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kGuard = 60s;  // against hangs only

// The process-wide service-manager settings, for the length of one test.
struct ServiceManagerFor {
    std::string directory;
    std::string path;
    ServiceManagerFor() {
        char pattern[] = "/tmp/murla-watchdog-XXXXXX";
        directory = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
        path = directory + "/notify";
    }
    void settle(std::chrono::microseconds interval) const {
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
        settleServiceManager({.notifySocket = path, .watchdogInterval = interval});
    }
    ~ServiceManagerFor() {
        settleServiceManager({});
        ::unsetenv("NOTIFY_SOCKET");
        ::rmdir(directory.c_str());
    }
};

TEST(Watchdog, PingsStopWhileALoopIsStuckInAHandlerAndComeBackAfter) {
    const ServiceManagerFor manager;
    const NotifySocket notify(manager.path);
    ASSERT_GE(notify.fd, 0);
    manager.settle(100ms);  // a ping every 50 ms

    Pipe out;
    Pipe err;
    Server server = createServer({.out = out.writeEnd, .err = err.writeEnd});
    std::atomic<bool> entered{false};
    std::promise<void> unstick;
    std::shared_future<void> unstuck = unstick.get_future().share();
    addRoute(
        server, "GET", "/stuck",
        [&entered, unstuck](Context& context) -> Task {
            entered.store(true);
            unstuck.wait();  // blocks the io thread: the fault the watchdog is for
            answerJson(context, 200, "msg", "unstuck");
            co_return;
        },
        "stuck");
    Listener listener = listen("127.0.0.1:0");
    ASSERT_TRUE(listener.state) << listener.failure;
    ServingState state;
    std::thread serving([&] { serveListener(server, listener, state); });

    EXPECT_TRUE(notify.waitFor("WATCHDOG=1", kGuard)) << "fed while every loop turns";
    RawConnection connection = connectTo(listener.port);
    sendAll(connection, get("/stuck"));
    const auto giveUp = std::chrono::steady_clock::now() + kGuard;
    while (!entered.load() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(entered.load());
    notify.countFor("WATCHDOG=1", 0ms);  // what came before the handler blocked
    // Twenty pings' time: one ping answered just before the block may still be told.
    EXPECT_LE(notify.countFor("WATCHDOG=1", 1s), 1);

    unstick.set_value();
    const auto answer = readAnswer(connection);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(notify.waitFor("WATCHDOG=1", kGuard)) << "fed again once the loop turns";

    stopServing(state);
    serving.join();
}

}  // namespace
}  // namespace murla::test
