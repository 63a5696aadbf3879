// The wait, the dispatch of ready descriptors to their kind's handler, the mailbox and
// the deadline lists.

#include "server/loop/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "system/invariant.h"
#include "system/write_all.h"

namespace murla {

// Runs one thread's epoll loop: a turn waits, dispatches ready descriptors by the kind packed into
// their event data, expires deadlines, then asks `afterTurn` when to wake next. Other threads
// reach it through the mailbox, whose mutex guards the lists and whose eventfd ends the wait.
// `openLoop` must succeed before `watch` or `runLoop`, and the handlers have to be set by then, as
// they are called without a null test, `onDropped` excepted. `loop.now` is read once a turn and
// shared by arming and expiry.
thread_local Loop* runningLoop = nullptr;
thread_local void* runningTarget = nullptr;

namespace {

// A target's kind rides in the low bits of its pointer; the mailbox has a tag of its own.
constexpr std::uint64_t kKindMask = 7;
constexpr std::uint64_t kMailboxTag = kKindMask;
// Kinds 0 to 3 leave 7 free, so a mailbox event cannot be taken for a target's.
static_assert(kTargetKinds < kMailboxTag);

constexpr int kEventsPerWait = 128;

// Wakes the loop that reads `mailbox`.
void ring(Mailbox& mailbox) {
    const std::uint64_t one = 1;
    // The write fails with EAGAIN only when the counter is full, and then the descriptor is
    // readable already, so the loop wakes all the same.
    [[maybe_unused]] const ssize_t ignored = ::write(mailbox.wake.get(), &one, sizeof one);
}

// The timer must be linked: both neighbours are dereferenced. Nulling the links is what makes
// `isArmed` false.
void unlink(TimerNode& timer) {
    timer.previous->next = timer.next;
    timer.next->previous = timer.previous;
    timer.previous = nullptr;
    timer.next = nullptr;
}

// Lists are never removed, so each distinct length costs a list for the loop's life and a step in
// every search.
TimerList& listFor(Loop& loop, std::chrono::milliseconds length) {
    for (TimerList& list : loop.timers) {
        if (list.length == length) return list;
    }
    TimerList& list = loop.timers.emplace_back();
    list.length = length;
    // An empty ring points at itself, so linking and unlinking need no case for the first or last
    // timer.
    list.ends.previous = &list.ends;
    list.ends.next = &list.ends;
    return list;
}

// By index: an expiry may arm a timer of a new length, which adds a list.
void expireTimers(Loop& loop) {
    for (std::size_t i = 0; i < loop.timers.size(); ++i) {
        TimerList& list = loop.timers[i];
        while (list.ends.next != &list.ends && list.ends.next->deadline <= loop.now) {
            TimerNode& first = *list.ends.next;
            // Unlinked before the handler runs, which may then arm the same timer again or destroy
            // its owner; `first` is not touched afterwards.
            unlink(first);
            loop.onExpired(loop, first);
        }
    }
}

// Both callers hold the mailbox mutex, so `onDropped` must not post to this mailbox: it would
// deadlock.
void closeArrivals(Loop& loop, const std::vector<Arrival>& arrivals) {
    for (const Arrival& arrival : arrivals) {
        if (loop.onDropped != nullptr) {
            loop.onDropped(loop, arrival);
        } else {
            ::close(arrival.fd);
        }
    }
}

// False when the loop is to return.
bool readMailbox(Loop& loop) {
    std::uint64_t count = 0;
    // Drained before the lists are taken. The other way round, a ring landing in between would be
    // swallowed, its letter left lying, and later posts would see a non-empty list and not ring.
    [[maybe_unused]] const ssize_t ignored = ::read(loop.mailbox->wake.get(), &count, sizeof count);
    std::vector<std::shared_ptr<Suspension>> letters;
    std::vector<void (*)(Loop&)> calls;
    std::vector<Arrival> arrivals;
    {
        const std::lock_guard lock(loop.mailbox->mutex);
        letters.swap(loop.mailbox->letters);
        calls.swap(loop.mailbox->calls);
        arrivals.swap(loop.mailbox->arrivals);
        // Letters and calls already swapped out are dropped unrun; arrivals own a descriptor and
        // have to be closed.
        if (loop.mailbox->stopping) {
            closeArrivals(loop, arrivals);
            return false;
        }
    }
    // Handlers run with the mutex released, so they may post here; what they post is read on a
    // later turn.
    for (const Arrival& arrival : arrivals) {
        loop.onArrived(loop, arrival);
    }
    for (void (*call)(Loop&) : calls) {
        call(loop);
    }
    for (const std::shared_ptr<Suspension>& letter : letters) {
        if (letter->abandoned) continue;
        // A wait the coroutine starts while it runs is booked for this target; the outer value is
        // put back afterwards.
        void* const outer = std::exchange(runningTarget, letter->target);
        letter->waiting.resume();
        runningTarget = outer;
        if (letter->target != nullptr) loop.onResumed(loop, letter->target);
    }
    return true;
}

int waitMilliseconds(const Loop& loop, Clock::time_point wanted) {
    Clock::time_point next = wanted;
    for (const TimerList& list : loop.timers) {
        // Each list is sorted, so its first timer is enough.
        if (list.ends.next != &list.ends) next = std::min(next, list.ends.next->deadline);
    }
    if (next == Clock::time_point::max()) return -1;
    if (next <= loop.now) return 0;
    // Rounded up: with 2.3 ms left, a wait of 2 would wake too early and expire nothing. The clock
    // is read afresh because the turn's callbacks took time; a deadline passed meanwhile gives 0.
    // Waits over a minute are cut, and the next turn works out the rest.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

}  // namespace

void post(Mailbox& mailbox, std::shared_ptr<Suspension> letter) {
    bool first = false;
    {
        const std::lock_guard lock(mailbox.mutex);
        if (mailbox.closed) return;
        // Only the first item rings: until the loop swaps the lists out, that ring is still
        // pending and covers the later ones.
        first = mailbox.letters.empty() && mailbox.arrivals.empty();
        mailbox.letters.push_back(std::move(letter));
    }
    if (first) ring(mailbox);
}

void postCall(Mailbox& mailbox, void (*call)(Loop&)) {
    {
        const std::lock_guard lock(mailbox.mutex);
        if (mailbox.closed) return;
        mailbox.calls.push_back(call);
    }
    // Calls are rare (a stop, a watchdog's ping): each rings, which the eventfd merges.
    ring(mailbox);
}

bool handOver(Mailbox& mailbox, const Arrival& arrival) {
    bool first = false;
    {
        const std::lock_guard lock(mailbox.mutex);
        if (mailbox.closed) return false;
        first = mailbox.letters.empty() && mailbox.arrivals.empty();
        mailbox.arrivals.push_back(arrival);
    }
    if (first) ring(mailbox);
    return true;
}

void wakeToStop(Mailbox& mailbox) {
    {
        const std::lock_guard lock(mailbox.mutex);
        mailbox.stopping = true;
    }
    ring(mailbox);
}

bool openLoop(Loop& loop) {
    loop.epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    auto mailbox = std::make_shared<Mailbox>();
    mailbox->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    // On failure `loop.mailbox` stays as it was; it is set once both descriptors exist.
    if (!loop.epoll || !mailbox->wake) return false;
    loop.mailbox = std::move(mailbox);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kMailboxTag;
    // Timers armed before the first turn count from here.
    loop.now = Clock::now();
    return ::epoll_ctl(loop.epoll.get(), EPOLL_CTL_ADD, loop.mailbox->wake.get(), &event) == 0;
}

bool watch(Loop& loop, int fd, std::uint32_t events, void* target, std::size_t kind) {
    MURLA_ASSERT(kind < kTargetKinds &&
                 (reinterpret_cast<std::uintptr_t>(target) & kKindMask) == 0);
    epoll_event event{};
    event.events = events;
    // Alignment to 8 leaves three low bits free: a target at 0x7f10 of kind 2 is stored as 0x7f12,
    // and `runLoop` masks the two apart.
    event.data.u64 = reinterpret_cast<std::uintptr_t>(target) | kind;
    return ::epoll_ctl(loop.epoll.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

// Events already fetched for this turn are still dispatched after this.
void unwatch(Loop& loop, int fd) {
    epoll_event event{};
    ::epoll_ctl(loop.epoll.get(), EPOLL_CTL_DEL, fd, &event);
}

std::string runLoop(Loop& loop) {
    runningLoop = &loop;
    std::string failure;
    std::array<epoll_event, kEventsPerWait> events;
    Clock::time_point wanted = Clock::time_point::max();
    for (bool serving = true; serving;) {
        const int timeout = waitMilliseconds(loop, wanted);
        // Marks the loop as waiting, so a long idle wait is not read as a stuck turn.
        loop.busySince.store(0, std::memory_order_release);
        const int count = ::epoll_wait(loop.epoll.get(), events.data(), kEventsPerWait, timeout);
        loop.now = Clock::now();
        loop.busySince.store(loop.now.time_since_epoch().count(), std::memory_order_release);
        // An interrupted wait goes on as a turn without events: timers and `afterTurn` still run.
        if (count < 0 && errno != EINTR) {
            // Nothing this loop could wait for would ever come.
            failure = "epoll_wait: " + describeError(errno);
            break;
        }
        for (int i = 0; i < count; ++i) {
            const epoll_event& event = events[static_cast<std::size_t>(i)];
            const std::uint64_t kind = event.data.u64 & kKindMask;
            if (kind == kMailboxTag) {
                // `readMailbox` stands on the left so that it runs regardless. After a stop, the
                // turn's other events, expiries and `afterTurn` still take place.
                serving = readMailbox(loop) && serving;
            } else {
                // The mask allows more kinds than the table has.
                MURLA_ASSERT(kind < kTargetKinds);
                loop.onReady[kind](loop, reinterpret_cast<void*>(event.data.u64 & ~kKindMask),
                                   event.events);
            }
        }
        // Expiries first: what afterTurn decides sees the targets they closed.
        expireTimers(loop);
        wanted = loop.afterTurn(loop);
    }
    {
        // Closing and emptying under one lock leaves no gap for a late post. Letters hold their
        // mailbox by shared pointer, so clearing them also breaks that cycle.
        const std::lock_guard lock(loop.mailbox->mutex);
        loop.mailbox->closed = true;
        loop.mailbox->letters.clear();
        loop.mailbox->calls.clear();
        closeArrivals(loop, loop.mailbox->arrivals);
        loop.mailbox->arrivals.clear();
    }
    runningLoop = nullptr;
    return failure;
}

void armTimer(Loop& loop, TimerNode& timer, std::chrono::milliseconds length) {
    // Done before the zero test, so a zero length disarms a running timer.
    if (isArmed(timer)) unlink(timer);
    if (length.count() == 0) return;
    TimerList& list = listFor(loop, length);
    // Counted from the turn's time, which never goes back, so appending keeps the list sorted. The
    // list holds a bare pointer: the node must stay in place until it expires or is disarmed.
    timer.deadline = loop.now + length;
    timer.previous = list.ends.previous;
    timer.next = &list.ends;
    list.ends.previous->next = &timer;
    list.ends.previous = &timer;
}

void disarmTimer(TimerNode& timer) {
    if (isArmed(timer)) unlink(timer);
}

}  // namespace murla
