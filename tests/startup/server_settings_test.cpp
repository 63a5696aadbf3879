// The HTTP layer's and the service manager's settings as the start reads them, taken
// by the server and the watchdog.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "logging/run_mode.h"
#include "raw_http.h"
#include "server/http/server.h"
#include "server/http/server_state.h"
#include "service_manager/service_manager.h"
#include "settings_from.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;

// value is the text of MURLA_HEADER_TIMEOUT, taken the limit the server must end up with, and
// reported whether the start has a problem to log. A reported row needs a non-null value, as the
// expected message is built from it.
struct SettingRow {
    const char* value;  // nullptr: unset
    std::chrono::seconds taken;
    bool reported;
};

TEST(HttpTimeouts, SettingsAreWholeSecondsAndAnythingElseIsReportedAndIgnored) {
    // Only plain digits pass: "007" is 7 in decimal, and "-0" is refused for its sign although it
    // equals zero. "99999999999" is all digits but too large. Empty text counts as unset, so it
    // gives the default of 60 without a report, while "0" is a value of its own.
    const SettingRow rows[] = {
        {nullptr, 60s, false},      {"", 60s, false},   {"0", 0s, false},  {"30", 30s, false},
        {"007", 7s, false},         {"abc", 60s, true}, {"-1", 60s, true}, {"-0", 60s, true},
        {"1.5", 60s, true},         {" 5", 60s, true},  {"5s", 60s, true}, {"+5", 60s, true},
        {"99999999999", 60s, true},
    };
    setRunMode(RunMode::Test);
    for (const SettingRow& row : rows) {
        SCOPED_TRACE(row.value == nullptr ? "unset" : row.value);
        // Takes both output streams of the server, so whatever it writes to either shows up in the
        // one drain below.
        Pipe err;
        Variables variables{{"MURLA_KEEPALIVE_TIMEOUT", "7"}};
        // A null row leaves the variable out of the map altogether, which keeps unset and empty
        // apart as two inputs.
        if (row.value != nullptr) variables["MURLA_HEADER_TIMEOUT"] = row.value;
        const Settings settings = settingsFrom(variables);
        const Server server =
            createServer({.out = err.writeEnd, .err = err.writeEnd}, settings.http);
        EXPECT_EQ(server.state->headerTimeout, row.taken);
        // Set to 7 in every row, so a refused header limit is shown to leave its neighbour alone;
        // the send and body limits are never set and keep their defaults.
        EXPECT_EQ(server.state->keepAliveTimeout, 7s);
        EXPECT_EQ(server.state->sendTimeout, 60s);
        EXPECT_EQ(server.state->bodyTimeout, 60s);
        // The server itself writes nothing: the problems are the start's to log.
        EXPECT_EQ(drainPipe(err.readEnd), "");
        const std::vector<std::string> problems = problemTexts(settings);
        if (row.reported) {
            EXPECT_EQ(problems,
                      std::vector<std::string>{"MURLA_HEADER_TIMEOUT=\"" + std::string(row.value) +
                                               "\" is not a whole number of seconds; "
                                               "using 60 seconds"});
        } else {
            EXPECT_TRUE(problems.empty());
        }
    }
}

TEST(HttpSettingProblems, MalformedProxyEntriesAreNamedInOneText) {
    struct Row {
        const char* listed;
        std::vector<std::string> problems;
    };
    const Row rows[] = {
        {"127.0.0.1, 10.0.0.0/8, ::1", {}},
        {"", {}},
        {"127.0.0.1, 10.0.0.0/99",
         {"TRUSTED_PROXIES: ignoring \"10.0.0.0/99\", which is neither an address nor a CIDR "
          "range"}},
        {"bogus,127.0.0.1,10.0.0.0/x",
         {"TRUSTED_PROXIES: ignoring \"bogus\", \"10.0.0.0/x\", which are neither an address "
          "nor a CIDR range"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.listed);
        EXPECT_EQ(problemTexts(settingsFrom({{"TRUSTED_PROXIES", row.listed}})), row.problems);
    }
    EXPECT_TRUE(settingsFrom({}).problems.empty());
    // Both limits wrong at once: one text each, the keep-alive's with its own default.
    EXPECT_EQ(problemTexts(settingsFrom(
                  {{"MURLA_HEADER_TIMEOUT", "1m"}, {"MURLA_KEEPALIVE_TIMEOUT", "5m"}})),
              (std::vector<std::string>{
                  "MURLA_HEADER_TIMEOUT=\"1m\" is not a whole number of seconds; using 60 "
                  "seconds",
                  "MURLA_KEEPALIVE_TIMEOUT=\"5m\" is not a whole number of seconds; using 75 "
                  "seconds"}));
}

TEST(Watchdog, IntervalOnlyWhenAskedForThisProcess) {
    // The process id the WATCHDOG_PID rows are compared with. The row with "1" relies on the test
    // itself not running as process 1.
    const std::string ours = std::to_string(::getpid());
    struct Case {
        const char* usec;
        std::string pid;
        std::chrono::microseconds interval;
    };
    // WATCHDOG_USEC is in microseconds, so 30000000 is 30s. An empty pid applies to any process,
    // another or unreadable one turns the interval to 0, and so does a time that is empty, zero,
    // negative or has a unit.
    for (const Case& c : {Case{"30000000", "", 30s}, Case{"30000000", ours, 30s},
                          Case{"30000000", "1", 0us}, Case{"30000000", "x", 0us}, Case{"", "", 0us},
                          Case{"0", "", 0us}, Case{"-5", "", 0us}, Case{"5s", "", 0us}}) {
        SCOPED_TRACE(std::string(c.usec) + " pid " + c.pid);
        // watchdogInterval takes no argument and answers from what was settled last, so each case
        // has to settle before it reads.
        settleServiceManager(
            settingsFrom({{"WATCHDOG_USEC", c.usec}, {"WATCHDOG_PID", c.pid}}).serviceManager);
        EXPECT_EQ(watchdogInterval(), c.interval);
    }
    // The settled values outlive this test; the defaults go back in for whatever runs later in the
    // same process.
    settleServiceManager({});
}

}  // namespace
}  // namespace murla::test
