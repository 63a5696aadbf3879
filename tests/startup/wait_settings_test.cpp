// MURLA_WAIT_FOR_CHANGE and MURLA_MAX_WAITERS: on or off, the bound, and what is fatal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings_from.h"
#include "startup/settings.h"

namespace murla::test {
namespace {

// Pins the defaults: the bound has its value even while waiting is off.
TEST(WaitSettings, OffByDefaultWithTenThousandWaiters) {
    const Settings settings = settingsFrom({});
    EXPECT_FALSE(settings.service.waitForChange);
    EXPECT_EQ(settings.service.maxWaiters, 10'000u);
}

TEST(WaitSettings, ReadAndTheirProblems) {
    struct Case {
        const char* name;
        Variables variables;
        bool on;
        // Expected in the failing rows too: a refused value leaves the default of 10'000 in place.
        std::size_t maxWaiters;
        std::string problem;  // "" for none; each is fatal
    };
    // "0" and "1000001" lie just outside the range of 1 to 1000000 on either side, and "10k" shows
    // that a number followed by a letter is refused whole rather than read as 10. The rows for the
    // bound leave waiting off, so the bound is checked regardless of the switch.
    const Case cases[] = {
        {"on", {{"MURLA_WAIT_FOR_CHANGE", "1"}}, true, 10'000, ""},
        {"off", {{"MURLA_WAIT_FOR_CHANGE", "0"}}, false, 10'000, ""},
        {"a bound", {{"MURLA_WAIT_FOR_CHANGE", "1"}, {"MURLA_MAX_WAITERS", "50"}}, true, 50, ""},
        {"neither 1 nor 0",
         {{"MURLA_WAIT_FOR_CHANGE", "yes"}},
         false,
         10'000,
         "MURLA_WAIT_FOR_CHANGE is neither 1 nor 0: \"yes\""},
        {"no waiter at all",
         {{"MURLA_MAX_WAITERS", "0"}},
         false,
         10'000,
         "MURLA_MAX_WAITERS is not a whole number from 1 to 1000000: \"0\""},
        {"past the bound",
         {{"MURLA_MAX_WAITERS", "1000001"}},
         false,
         10'000,
         "MURLA_MAX_WAITERS is not a whole number from 1 to 1000000: \"1000001\""},
        {"not a number",
         {{"MURLA_MAX_WAITERS", "10k"}},
         false,
         10'000,
         "MURLA_MAX_WAITERS is not a whole number from 1 to 1000000: \"10k\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Settings settings = settingsFrom(c.variables);
        // Both values are compared before the problems, so the failing rows also prove what the
        // settings hold after a refusal.
        EXPECT_EQ(settings.service.waitForChange, c.on);
        EXPECT_EQ(settings.service.maxWaiters, c.maxWaiters);
        if (c.problem.empty()) {
            EXPECT_TRUE(settings.problems.empty());
        } else {
            // Stops this test on a mismatch, since front() below needs an entry.
            ASSERT_EQ(problemTexts(settings), std::vector<std::string>{c.problem});
            EXPECT_EQ(settings.problems.front().exitStatus, 1);
        }
    }
}

}  // namespace
}  // namespace murla::test
