#pragma once
// One io thread's event loop: an edge-triggered epoll set, the mailbox through which
// work done elsewhere resumes a waiting coroutine, and deadlines in lists by length.
// It knows descriptors, targets, callbacks and times; nothing of HTTP.
//
// The contract:
// - A loop belongs to the thread that runs it. Everything here but `post` and
//   `wakeToStop` is called on that thread only, from the loop's own callbacks.
// - A callback never blocks and never sleeps: every other target of the loop waits
//   for it. Work that takes time goes elsewhere and comes back through the mailbox.
// - A callback may watch and unwatch descriptors, arm and disarm any timer, and close
//   its own target; a target it closes must not be named by a later event of the same
//   turn (an fd it checks, as the connections do) nor by a letter still in flight.
// - A timer's expiry is reported once, after it has been taken out of its list.
// - `post`, `postCall` and `handOver` may be called from any thread, also after the
//   loop has ended: a letter or a call for an ended loop is dropped, a descriptor handed
//   to it is refused.
// - `busySince` tells other threads whether the loop still turns: one that has not come
//   back to its wait for long is not to be given more work.
//
// The threads that touch a loop, and what each may touch:
// - The loop's own thread: everything of the loop, and what its callbacks serve.
// - Any other thread: only `post`, `postCall`, `handOver` and `wakeToStop` on the
//   loop's mailbox, and `busySince` to read.
// - runBlocking's threads (callback_wait.cpp), one per call: run the given work and
//   then its Resume, which posts to the waiting coroutine's mailbox; the work may touch
//   only what its caller made sure outlives the wait.
// The process's threads are listed in the README (Layout, "Threads").

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "system/unique_fd.h"

namespace murla {

struct Loop;
struct Mailbox;

// One wait of awaitCallback: the coroutine that waits, and where it is resumed.
struct Suspension {
    std::coroutine_handle<> waiting;
    std::shared_ptr<Mailbox> mailbox;   // null off the loops: resumed in place
    void* target = nullptr;             // whose coroutine waits: told when it resumed
    std::atomic<bool> resumed{false};   // the Resume was called (or the wait failed)
    bool resumedWhileStarting = false;  // called on this thread before `start` returned
    bool abandoned = false;             // the wait failed: a letter must not resume it
};

// A descriptor one loop took and hands to another (a connection another loop
// accepted), with what it came with.
struct Arrival {
    int fd = -1;
    const void* target = nullptr;  // what the descriptor is for: told to the arrival handler
    sockaddr_storage peer{};
    socklen_t peerSize = 0;
};

// Where a coroutine that waits is resumed: written from any thread, read by one loop.
// It outlives its loop for as long as a resume may still come; one that comes after
// the loop has ended is dropped.
struct Mailbox {
    std::mutex mutex;
    std::vector<std::shared_ptr<Suspension>> letters;
    std::vector<Arrival> arrivals;
    bool closed = false;
    bool stopping = false;  // the loop returns when it reads this
    UniqueFd wake;          // eventfd: written when the first letter lands
    // Run on the loop's thread when it reads its mail.
    std::vector<void (*)(Loop&)> calls;
};

// Posts a letter, or drops it when the loop has ended.
void post(Mailbox& mailbox, std::shared_ptr<Suspension> letter);
// Runs `call` on the loop's thread at its next turn, or drops it when the loop has ended.
void postCall(Mailbox& mailbox, void (*call)(Loop&));
// Gives `arrival` to the loop; false (the descriptor still the caller's) when it has ended.
bool handOver(Mailbox& mailbox, const Arrival& arrival);
// Tells the loop to return.
void wakeToStop(Mailbox& mailbox);

// The loop this thread runs, and the target whose coroutine it runs now (a wait
// started now is resumed for it).
extern thread_local Loop* runningLoop;
extern thread_local void* runningTarget;

using Clock = std::chrono::steady_clock;

// A place in one of the loop's deadline lists; unlinked while both links are null.
struct TimerNode {
    TimerNode* previous = nullptr;
    TimerNode* next = nullptr;
    Clock::time_point deadline{};
};

// Timers of the same length, oldest deadline first: arming appends, so each list stays
// sorted without a search. The list is a ring through `ends`.
struct TimerList {
    std::chrono::milliseconds length{};
    TimerNode ends;
};

// What the loop calls. A ready descriptor's target is told by the handler of its kind.
using ReadyHandler = void (*)(Loop&, void* target, std::uint32_t events);
using ExpiryHandler = void (*)(Loop&, TimerNode&);
using ResumeHandler = void (*)(Loop&, void* target);
using ArrivalHandler = void (*)(Loop&, const Arrival&);
// After each turn: when the loop is wanted next without an event (max: not at all).
using TurnHandler = Clock::time_point (*)(Loop&);

inline constexpr std::size_t kTargetKinds = 4;  // a target's kind rides in its low bits

struct Loop {
    Loop() = default;
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    UniqueFd epoll;
    std::shared_ptr<Mailbox> mailbox;
    Clock::time_point now;  // read once per turn of the loop
    // The steady clock's count when the current turn began; 0 while the loop waits. A
    // loop that never ran is busy since the clock's start.
    std::atomic<Clock::rep> busySince{1};

    std::array<ReadyHandler, kTargetKinds> onReady{};
    ExpiryHandler onExpired = nullptr;
    ResumeHandler onResumed = nullptr;
    ArrivalHandler onArrived = nullptr;
    // An arrival the loop ends before it takes: closed by this, or by the loop itself
    // when there is none.
    ArrivalHandler onDropped = nullptr;
    TurnHandler afterTurn = nullptr;

    std::deque<TimerList> timers;  // a deque: the lists' ends never move
};

// Makes the loop's epoll set and mailbox; false when either cannot be made.
bool openLoop(Loop& loop);
// Adds `fd` for `events`, named by `target` (aligned to 8 at least) of `kind`.
bool watch(Loop& loop, int fd, std::uint32_t events, void* target, std::size_t kind);
void unwatch(Loop& loop, int fd);
// Runs until told to stop; the failure that ended it, or empty.
std::string runLoop(Loop& loop);

// Arms `timer` to expire `length` from now, in place of any earlier deadline; a zero
// length leaves it disarmed.
void armTimer(Loop& loop, TimerNode& timer, std::chrono::milliseconds length);
void disarmTimer(TimerNode& timer);
inline bool isArmed(const TimerNode& timer) {
    return timer.next != nullptr;
}

}  // namespace murla
