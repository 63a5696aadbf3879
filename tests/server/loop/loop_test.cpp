// The event loop alone: calls through the mailbox, timers, ready descriptors, and what
// a loop that has ended still takes.

#include "server/loop/loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <type_traits>
#include <vector>

namespace murla {
namespace {

using namespace std::chrono_literals;

// What the callbacks of these tests serve: the loop is its first member, as in serving.
struct Served {
    Loop loop;
    std::vector<TimerNode*> expired;
    std::vector<bool> expiredInTime;  // the loop's clock had reached the deadline
    std::size_t expecting = 0;        // expiries after which the loop returns
    std::thread::id callThread;
    void* readyTarget = nullptr;
    std::uint32_t readyEvents = 0;
};
static_assert(std::is_standard_layout_v<Served> && offsetof(Served, loop) == 0);

Served& servedBy(Loop& loop) {
    return *reinterpret_cast<Served*>(&loop);
}

Clock::time_point wantedNever(Loop&) {
    return Clock::time_point::max();
}

void noteExpiry(Loop& loop, TimerNode& timer) {
    Served& served = servedBy(loop);
    served.expired.push_back(&timer);
    served.expiredInTime.push_back(loop.now >= timer.deadline);
    if (served.expired.size() == served.expecting) wakeToStop(*loop.mailbox);
}

void open(Served& served) {
    ASSERT_TRUE(openLoop(served.loop));
    served.loop.afterTurn = wantedNever;
    served.loop.onExpired = noteExpiry;
}

TEST(Loop, CallsRunOnTheLoopsThreadAndAnEndedLoopTakesNothing) {
    Served served;
    open(served);
    postCall(*served.loop.mailbox, [](Loop& loop) {
        servedBy(loop).callThread = std::this_thread::get_id();
        wakeToStop(*loop.mailbox);
    });
    std::thread::id loopThread;
    std::thread running([&] {
        loopThread = std::this_thread::get_id();
        EXPECT_EQ(runLoop(served.loop), "");
    });
    running.join();
    EXPECT_EQ(served.callThread, loopThread);

    // Ended: a call is dropped, a descriptor is refused and stays the caller's.
    postCall(*served.loop.mailbox, [](Loop& loop) { servedBy(loop).callThread = {}; });
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    EXPECT_FALSE(handOver(*served.loop.mailbox, {.fd = ends[0]}));
    EXPECT_EQ(::fcntl(ends[0], F_GETFD), FD_CLOEXEC) << "the refused descriptor is still open";
    EXPECT_EQ(served.callThread, loopThread);
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST(Loop, TimersExpireOnceNotBeforeTheirDeadlineAndDisarmedOnesNever) {
    Served served;
    open(served);
    TimerNode longer;
    TimerNode first;
    TimerNode second;
    TimerNode disarmed;
    TimerNode rearmed;
    armTimer(served.loop, longer, 30ms);
    armTimer(served.loop, first, 10ms);
    armTimer(served.loop, second, 10ms);
    armTimer(served.loop, disarmed, 10ms);
    disarmTimer(disarmed);
    armTimer(served.loop, rearmed, 60'000ms);
    armTimer(served.loop, rearmed, 5ms);  // in place of the minute
    EXPECT_FALSE(isArmed(disarmed));
    served.expecting = 4;
    EXPECT_EQ(runLoop(served.loop), "");

    const std::vector<TimerNode*>& expired = served.expired;
    ASSERT_EQ(expired.size(), 4u);
    for (TimerNode* timer : {&longer, &first, &second, &rearmed}) {
        EXPECT_EQ(std::count(expired.begin(), expired.end(), timer), 1);
        EXPECT_FALSE(isArmed(*timer)) << "out of its list before it is reported";
    }
    EXPECT_EQ(std::count(expired.begin(), expired.end(), &disarmed), 0);
    // Timers of one length keep the order they were armed in.
    EXPECT_LT(std::find(expired.begin(), expired.end(), &first),
              std::find(expired.begin(), expired.end(), &second));
    EXPECT_EQ(std::count(served.expiredInTime.begin(), served.expiredInTime.end(), false), 0);
}

TEST(Loop, AReadyDescriptorIsToldToTheHandlerOfItsKind) {
    Served served;
    open(served);
    constexpr std::size_t kKind = 2;
    served.loop.onReady[kKind] = [](Loop& loop, void* target, std::uint32_t events) {
        servedBy(loop).readyTarget = target;
        servedBy(loop).readyEvents = events;
        wakeToStop(*loop.mailbox);
    };
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    alignas(8) static int target = 0;
    ASSERT_TRUE(watch(served.loop, ends[0], EPOLLIN, &target, kKind));
    ASSERT_EQ(::write(ends[1], "x", 1), 1);
    EXPECT_EQ(runLoop(served.loop), "");
    EXPECT_EQ(served.readyTarget, &target);
    EXPECT_NE(served.readyEvents & EPOLLIN, 0u);
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace
}  // namespace murla
