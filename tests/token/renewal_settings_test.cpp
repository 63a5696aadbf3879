// The background renewals' back-off.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "token/renewal.h"

namespace murla {
namespace {

using namespace std::chrono_literals;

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
