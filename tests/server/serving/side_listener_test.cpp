// A side listener served beside the main one: its own routes and settings on the same
// io threads, and the main server's request observer.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logging/run_mode.h"
#include "raw_http.h"
#include "server/http/context.h"
#include "server/http/json_answer.h"
#include "server/http/router.h"
#include "server/http/server.h"
#include "server/net/listen.h"
#include "server/net/listener.h"
#include "server/serving/serve.h"

namespace murla::test {
namespace {

// Answers with the request's path, so one handler can serve on both servers.
Task named(Context& context) {
    answerJson(context, 200, "path", context.path);
    co_return;
}

Task failing(Context&) {
    throw std::runtime_error("side failure");
    // Never reached, but it makes the function a coroutine. The exception is then raised inside
    // the coroutine body and goes to the Task's promise; without this line it would be thrown
    // straight out of the call.
    co_return;
}

// Filled by the observer on the serving side and read by the test, hence the mutex. An entry in
// `routes` belongs to the record at the same index and is a copy of its route, which must not be
// read from the stored record once the request is over.
struct Observed {
    std::mutex mutex;
    std::vector<RequestRecord> records;
    std::vector<std::string> routes;  // the views die with their request
};

// A main and a side server on two ephemeral ports, served by one serveListener call on its own
// thread. The observer and the thread both capture `this`, so the object must stay where it was
// built; the mutex inside already rules out copying and moving.
struct TwoListeners {
    Pipe out;
    Pipe err;
    Server main;
    Server side;
    Observed observed;
    std::optional<Listener> sideListener;
    std::optional<Listener> mainListener;
    ServingState serving;
    std::thread thread;

    // Routes, settings and the observer are all in place before the thread starts, so nothing is
    // changed while requests are being served.
    TwoListeners() {
        setRunMode(RunMode::Test);
        main = createServer({.out = out.writeEnd, .err = err.writeEnd});
        addRoute(main, "GET", "/", named, "named");
        addRoute(main, "GET", "/boom", failing, "failing");
        main.onRequest = [this](const RequestRecord& record) {
            const std::lock_guard lock(observed.mutex);
            observed.records.push_back(record);
            observed.routes.emplace_back(record.route);
        };
        side = createSideServer(main);
        // Both settings are turned off on the side only, so that the tests can tell the servers
        // apart: "/side/" gets 404 there while the main server redirects "/boom/", and side
        // requests add no access log lines.
        side.accessLog = false;
        side.slashRedirect = false;
        addRoute(side, "GET", "/side", named, "named");
        addRoute(side, "GET", "/boom", failing, "failing");
        mainListener.emplace(listen("127.0.0.1:0"));
        sideListener.emplace(listen("127.0.0.1:0"));
        // A constructor cannot use ASSERT, so a failed listen throws. It does so before the thread
        // exists; a joinable thread destroyed during unwinding would end the process.
        if (!mainListener->state || !sideListener->state) throw std::runtime_error("listen");
        thread = std::thread([this] {
            // The array lives on the serving thread's stack for as long as serveListener runs, and
            // so do the pointers it hands over stay valid.
            const SideListener sides[] = {{&side, &*sideListener}};
            serveListener(main, *mainListener, serving, sides);
        });
    }
    // The order matters: the stop lets serveListener return, the join waits for that, and only
    // then are the listeners it was using destroyed.
    ~TwoListeners() {
        stopServing(serving);
        thread.join();
        mainListener.reset();
        sideListener.reset();
    }

    // Each call opens a connection of its own, so a case does not depend on what an earlier one
    // left behind. Inside the struct this name hides the free get() that other tests use to build
    // a request.
    std::optional<RawAnswer> get(std::uint16_t port, std::string_view target) {
        RawConnection connection = connectTo(port);
        sendAll(connection, "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n");
        return readAnswer(connection);
    }
};

TEST(SideListener, OwnRoutesAndSettingsBesideTheMainServer) {
    TwoListeners frame;
    const std::uint16_t mainPort = frame.mainListener->port;
    const std::uint16_t sidePort = frame.sideListener->port;
    struct Case {
        const char* name;
        std::uint16_t port;
        const char* target;
        int status;
    };
    // The order counts for the last two cases: "/side" is asked again after "/boom" threw, to show
    // that the side still serves. Of the main server's three requests, "/" and "/side" are logged
    // and the redirect of "/boom/" is not, which gives the two lines expected below.
    const Case cases[] = {
        {"main route", mainPort, "/", 200},
        {"side route", sidePort, "/side", 200},
        {"the side's routes are its own", mainPort, "/side", 404},
        {"and the main's are not the side's", sidePort, "/", 404},
        {"main redirects a trailing slash", mainPort, "/boom/", 301},
        {"the side does not", sidePort, "/side/", 404},
        {"a failure on the side is recovered", sidePort, "/boom", 500},
        {"the side goes on after it", sidePort, "/side", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = frame.get(c.port, c.target);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, c.status);
    }
    // Only the main server's routed and 404 requests reach its access log.
    std::string log;
    // A log line may follow its answer, so the pipe is polled until two lines are there, at most
    // 100 times with 10 ms between, about a second in all.
    for (int i = 0; i < 100 && std::count(log.begin(), log.end(), '\n') < 2; ++i) {
        log += drainPipe(frame.out.readEnd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    EXPECT_NE(log.find("| 200 |"), std::string::npos) << log;
    EXPECT_NE(log.find("| 404 |"), std::string::npos) << log;
    // The side was given no error stream here, yet its report arrives in the main server's pipe,
    // even with its access log off.
    EXPECT_NE(drainPipe(frame.err.readEnd).find("side failure"), std::string::npos)
        << "the side's recovery report";
}

// The requests go out one after another, each waiting for its answer, so the records can be
// compared by position.
TEST(SideListener, ObserverSeesWhatTheAccessLogLists) {
    TwoListeners frame;
    const std::uint16_t mainPort = frame.mainListener->port;
    ASSERT_EQ(frame.get(mainPort, "/")->status, 200);
    ASSERT_EQ(frame.get(mainPort, "/nowhere")->status, 404);
    ASSERT_EQ(frame.get(mainPort, "/boom")->status, 500);
    ASSERT_EQ(frame.get(mainPort, "/boom/")->status, 301);                 // no chain: not observed
    ASSERT_EQ(frame.get(frame.sideListener->port, "/side")->status, 200);  // another server

    const std::lock_guard lock(frame.observed.mutex);
    ASSERT_EQ(frame.observed.records.size(), 3u);
    // A request that matched no route is observed too, with an empty route.
    EXPECT_EQ(frame.observed.routes, (std::vector<std::string>{"/", "", "/boom"}));
    EXPECT_EQ(frame.observed.records[0].status, 200);
    EXPECT_EQ(frame.observed.records[1].status, 404);
    EXPECT_EQ(frame.observed.records[2].status, 500);
    for (const RequestRecord& record : frame.observed.records) {
        EXPECT_GE(record.latency.count(), 0);
    }
}

}  // namespace
}  // namespace murla::test
