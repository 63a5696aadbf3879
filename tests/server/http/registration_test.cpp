// Route registration rules: a broken one stops the process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "logging/run_mode.h"
#include "server/http/context.h"
#include "server/http/handler.h"
#include "server/http/router.h"
#include "server/http/server.h"
#include "server/http/server_state.h"

namespace murla {
namespace {

// The co_return makes this a coroutine, which is what lets it return a Task without building one.
Task nothing(Context&) {
    co_return;
}

class Registration : public ::testing::Test {
  protected:
    void SetUp() override {
        // In this style the child process runs the test binary anew up to the death test, in place
        // of continuing from a bare fork, which is unreliable once other threads exist.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        setRunMode(RunMode::Test);
    }
};

struct BrokenRule {
    std::string_view method;
    std::string_view path;
    bool withHandler;
    bool twice;  // the same registration a second time
    // Matched as a regular expression against what the child writes to standard error, so part of
    // the full message is enough.
    const char* message;
};

TEST_F(Registration, BrokenRulesStopTheProcessNamingTheRule) {
    const BrokenRule rules[] = {
        {"GET", "api", true, false, "path must begin with '/'"},
        {"", "/", true, false, "HTTP method can not be empty"},
        {"GET", "/", false, false, "there must be at least one handler"},
        {"GET", "/", true, true, "already registered for path '/'"},
    };
    for (const BrokenRule& rule : rules) {
        // The statement runs in a child process, so the exit does not end the test run. The child
        // must leave with code 2; surviving the registrations fails the case too.
        EXPECT_EXIT(
            {
                Server server = createServer();
                const Handler handler = rule.withHandler ? Handler(nothing) : Handler{};
                for (int i = 0; i < (rule.twice ? 2 : 1); ++i) {
                    addRoute(server, rule.method, rule.path, handler, "nothing");
                }
            },
            ::testing::ExitedWithCode(2), rule.message)
            << rule.message;
    }
}

TEST_F(Registration, SamePathInAnotherMethodIsAnotherRoute) {
    Server server = createServer();
    addRoute(server, "GET", "/x", nothing, "nothing");
    addRoute(server, "POST", "/x", nothing, "nothing");
    const std::vector<RouteTable>& tables = server.state->routes.tables;
    // Each method has a table of its own, in the order of first registration. ASSERT ends the test
    // here on a wrong count, before the indexing below could go out of range.
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].method, "GET");
    EXPECT_EQ(tables[1].method, "POST");
}

}  // namespace
}  // namespace murla
