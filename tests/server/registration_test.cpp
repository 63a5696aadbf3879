// Route registration rules and the run-mode setting: both stop the process.

#include <gtest/gtest.h>

#include <cstdlib>

#include "server/context.h"
#include "server/handler.h"
#include "server/routing.h"
#include "server/run_mode.h"
#include "server/server.h"
#include "server/server_state.h"

namespace murla {
namespace {

// The co_return makes this a coroutine, which is how a function with no other statement can return
// a Task.
Task nothing(Context&) {
    co_return;
}

// The threadsafe style starts the test program afresh for each death test instead of going on in a
// bare fork, which matters once a process has threads.
class Registration : public ::testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        setRunMode(RunMode::Test);
    }
};

// Each block runs in a child process, so the exit ends only the child. The parent checks the exit
// code 2 and looks for the message in the child's standard error.
TEST_F(Registration, BrokenRulesStopTheProcessNamingTheRule) {
    EXPECT_EXIT(
        {
            Server server = createServer();
            addRoute(server, "GET", "api", nothing, "nothing");
        },
        ::testing::ExitedWithCode(2), "path must begin with '/'");
    EXPECT_EXIT(
        {
            Server server = createServer();
            addRoute(server, "", "/", nothing, "nothing");
        },
        ::testing::ExitedWithCode(2), "HTTP method can not be empty");
    EXPECT_EXIT(
        {
            Server server = createServer();
            addRoute(server, "GET", "/", Handler{}, "nothing");
        },
        ::testing::ExitedWithCode(2), "there must be at least one handler");
    // The first registration must pass; the second repeats both method and path and is the one
    // that stops the process.
    EXPECT_EXIT(
        {
            Server server = createServer();
            addRoute(server, "GET", "/", nothing, "nothing");
            addRoute(server, "GET", "/", nothing, "nothing");
        },
        ::testing::ExitedWithCode(2), "already registered for path '/'");
}

TEST_F(Registration, SamePathInAnotherMethodIsAnotherRoute) {
    Server server = createServer();
    addRoute(server, "GET", "/x", nothing, "nothing");
    addRoute(server, "POST", "/x", nothing, "nothing");
    // Each method has its own table, and the tables stand in the order in which their methods were
    // first registered.
    const std::vector<RouteTable>& tables = server.state->routes.tables;
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].method, "GET");
    EXPECT_EQ(tables[1].method, "POST");
}

TEST(RunModeSetting, RecognisedValues) {
    const std::pair<const char*, RunMode> cases[] = {{"", RunMode::Debug},
                                                     {"debug", RunMode::Debug},
                                                     {"release", RunMode::Release},
                                                     {"test", RunMode::Test}};
    for (const auto& [value, mode] : cases) {
        // Starts from a mode other than the expected one, so that equality shows the setting was
        // changed: Test before a Debug row, Debug before the others.
        setRunMode(mode == RunMode::Debug ? RunMode::Test : RunMode::Debug);
        settleRunMode(value);
        EXPECT_EQ(runMode(), mode) << value;
    }
    // An unset MURLA_MODE reaches the setting as the empty text.
    setRunMode(RunMode::Test);
    settleRunMode({});
    EXPECT_EQ(runMode(), RunMode::Debug);
}

TEST(RunModeSetting, UnknownValueExitsWithTwoAndTheOneLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Values are matched exactly: a different case or a leading blank makes a known word unknown.
    for (const char* value : {"Release", "DEBUG", " test", "prod"}) {
        // The anchors allow nothing but this one line on standard error; for "prod" it is "murla
        // mode unknown: prod" and a line feed.
        EXPECT_EXIT(settleRunMode(value), ::testing::ExitedWithCode(2),
                    std::string("^murla mode unknown: ") + value + "\n$")
            << value;
    }
    ::unsetenv("MURLA_MODE");
}

}  // namespace
}  // namespace murla
