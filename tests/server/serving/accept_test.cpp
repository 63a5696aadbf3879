// The pause of a socket after temporary accept failures.

#include "server/serving/accept.h"

#include <gtest/gtest.h>

#include <chrono>

namespace murla {
namespace {

TEST(AcceptPause, DoublesFromFiveMillisecondsToOneSecond) {
    using std::chrono::milliseconds;
    EXPECT_EQ(acceptPause(1), milliseconds(5));
    EXPECT_EQ(acceptPause(2), milliseconds(10));
    EXPECT_EQ(acceptPause(8), milliseconds(640));
    EXPECT_EQ(acceptPause(9), milliseconds(1000));
    EXPECT_EQ(acceptPause(500), milliseconds(1000));
}

}  // namespace
}  // namespace murla
