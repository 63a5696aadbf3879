// Parked requests on the io threads: held without a request slot, woken from another
// thread on every loop at once, answered at their time limit, forgotten with a client
// that leaves, and followed by the requests pipelined behind them.

#include "server/http/park.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "raw_http.h"
#include "running_server.h"
#include "server/serving/io_thread.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;

// Many parked requests spread over the loops hold no slot; one wake from a thread of
// its own answers every one of them, and their connections stay open.
TEST(Parking, AWakeFromAnotherThreadAnswersEveryParkedRequest) {
    RunningServer frame;
    constexpr std::size_t kParked = 300;
    std::vector<RawConnection> parked;
    for (std::size_t i = 0; i < kParked; ++i) {
        parked.push_back(frame.connect());
        sendAll(parked.back(), get("/park"));
    }
    ASSERT_TRUE(eventually([] { return parkedCount() == kParked; }));
    EXPECT_EQ(requestsHeld(frame.serving), 0u) << "a parked request holds no slot";
    std::thread([] { wakeParked(&kParkChannel); }).join();
    for (RawConnection& connection : parked) {
        const auto answer = readAnswer(connection);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->body, "{\"ended\":\"woken\",\"cookie\":7}\n");
    }
    EXPECT_EQ(parkedCount(), 0u);
    // Kept alive, and logged once each.
    sendAll(parked.front(), get("/"));
    EXPECT_EQ(readAnswer(parked.front()).value().status, 200);
    std::size_t logged = 0;
    for (const std::string& line : lines(frame.accessLog()))
        logged += line.find("/park") != std::string::npos;
    EXPECT_EQ(logged, kParked);
}

TEST(Parking, ATimeLimitAnswersTheParkedRequest) {
    RunningServer frame;
    RawConnection connection = frame.connect();
    const auto began = std::chrono::steady_clock::now();
    sendAll(connection, get("/park?short"));
    const auto answer = readAnswer(connection);
    ASSERT_TRUE(answer.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
    EXPECT_EQ(answer->body, "{\"ended\":\"limit\",\"cookie\":7}\n");
    EXPECT_EQ(parkedCount(), 0u);
}

TEST(Parking, AClientThatLeavesTakesItsParkedRequestAlong) {
    RunningServer frame;
    {
        RawConnection connection = frame.connect();
        sendAll(connection, get("/park"));
        ASSERT_TRUE(eventually([] { return parkedCount() == 1; }));
    }
    EXPECT_TRUE(eventually([] { return parkedCount() == 0; }));
    wakeParked(&kParkChannel);  // wakes nobody, and nothing is answered to a closed record
    RawConnection other = frame.connect();
    sendAll(other, get("/"));
    EXPECT_EQ(readAnswer(other).value().status, 200);
}

// The requests the client sent behind a parked one are answered after it, in order,
// also those that came while it was parked.
TEST(Parking, PipelinedRequestsFollowTheParkedOne) {
    RunningServer frame;
    RawConnection connection = frame.connect();
    sendAll(connection, get("/park") + get("/"));
    ASSERT_TRUE(eventually([] { return parkedCount() == 1; }));
    sendAll(connection, get("/api/token"));
    std::this_thread::sleep_for(50ms);  // the later bytes reach the parked connection first
    wakeParked(&kParkChannel);
    const auto first = readAnswer(connection);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->body, "{\"ended\":\"woken\",\"cookie\":7}\n");
    EXPECT_EQ(readAnswer(connection).value().body, "{\"msg\":\"hello\"}\n");
    EXPECT_EQ(readAnswer(connection).value().status, 200);
}

}  // namespace
}  // namespace murla::test
