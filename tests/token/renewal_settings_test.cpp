// The renewal settings as read from their texts, and the background back-off.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "token/renewal.h"

namespace murla {
namespace {

using namespace std::chrono_literals;

TEST(RenewalSettings, ReadsWholeSecondsAndOneOrZero) {
    struct Case {
        const char* name;
        std::string refreshBefore;
        std::string shared;
        std::chrono::seconds margin;
        bool sharedRenewal;
        std::size_t problems;
    };
    // An empty text counts as unset and reports nothing. A text that cannot be read leaves its
    // setting at 0s or false and adds one problem, so " 30" with "1 " gives two, as blanks are not
    // trimmed. "0060" is read as decimal 60, not as octal 48.
    const Case cases[] = {
        {"both unset", "", "", 0s, false, 0},
        {"both set", "300", "1", 300s, true, 0},
        {"explicit off", "0", "0", 0s, false, 0},
        {"leading zeros", "0060", "", 60s, false, 0},
        {"negative", "-5", "", 0s, false, 1},
        {"fraction", "1.5", "", 0s, false, 1},
        {"unit", "30s", "", 0s, false, 1},
        {"blank around", " 30", "1 ", 0s, false, 2},
        {"too many digits", "1234567890123", "", 0s, false, 1},
        {"another word", "", "yes", 0s, false, 1},
        {"true is not 1", "", "true", 0s, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh list for each row keeps the count to that row's problems.
        std::vector<std::string> problems;
        const RenewalSettings settings = parseRenewalSettings(c.refreshBefore, c.shared, problems);
        EXPECT_EQ(settings.refreshBefore, c.margin);
        EXPECT_EQ(settings.sharedRenewal, c.sharedRenewal);
        EXPECT_EQ(problems.size(), c.problems);
    }
}

TEST(RenewalSettings, ProblemsNameTheSettingAndItsValue) {
    std::vector<std::string> problems;
    parseRenewalSettings("soon", "maybe", problems);
    // ASSERT stops the test here if the count is wrong, since the lines below index both entries.
    // The refresh margin is reported first.
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_TRUE(problems[0].starts_with("MURLA_REFRESH_BEFORE")) << problems[0];
    EXPECT_NE(problems[0].find("\"soon\""), std::string::npos) << problems[0];
    EXPECT_TRUE(problems[1].starts_with("MURLA_SHARED_RENEWAL")) << problems[1];
    EXPECT_NE(problems[1].find("\"maybe\""), std::string::npos) << problems[1];
}

TEST(Backoff, DoublesFromOneSecondToFiveMinutesAndJitterTakesUpToHalf) {
    struct Case {
        int failures;
        double jitter;
        std::chrono::milliseconds pause;
    };
    // The pause is one second doubled per failure, capped at 300 seconds, then shortened by half
    // the jitter. Three failures with jitter 0.5 give 8000 ms less a quarter, 6000 ms. The cap
    // comes before the jitter: nine failures with jitter 1 give 150000 ms, where halving 512
    // seconds first would give 256000. Jitter outside 0 to 1 acts like the nearer bound, and 64
    // failures must still give the cap rather than overflow.
    const Case cases[] = {
        {0, 0.0, 1000ms},   {1, 0.0, 2000ms},    {2, 0.0, 4000ms}, {8, 0.0, 256000ms},
        {9, 0.0, 300000ms}, {64, 0.0, 300000ms}, {0, 1.0, 500ms},  {3, 0.5, 6000ms},
        {9, 1.0, 150000ms}, {0, -1.0, 1000ms},   {0, 2.0, 500ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.failures) + " failures, jitter " + std::to_string(c.jitter));
        EXPECT_EQ(backoffDelay(c.failures, c.jitter), c.pause);
    }
}

}  // namespace
}  // namespace murla
