/*
 * Runs the turns of one io thread: wait in epoll, handle what is ready, then go back to unfinished
 * connections, expired limits and paused sockets. Each event carries a tag that sends it to the
 * mailbox, to a listening socket or to a connection. Connections and timers are touched by the
 * loop's own thread alone; other threads reach it through the mutex-guarded mailbox and its
 * eventfd. Accept pauses and the end of serving are shared between loops, so these go through
 * mutexes and atomics. A loop is made by makeLoop, run once by runLoop, and closes its mailbox
 * before its connections.
 */
#include "server/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <ctime>

#include "server/access_log_flush.h"
#include "server/clock_text.h"
#include "server/connection.h"
#include "server/listen.h"
#include "server/listener_state.h"
#include "server/server_state.h"
#include "text/text.h"

namespace murla {

// Set while runLoop runs on this thread. A wait that starts here takes its mailbox from it; where
// it is null, the wait is resumed in place.
thread_local Loop* runningLoop = nullptr;

namespace {

// What an epoll event's data names: a connection's record (aligned, so its low bits
// are clear), a watched socket by its index, or the mailbox.
constexpr std::uint64_t kTagMask = 7;
// The index sits above the three tag bits: socket 5 is stored as 5 * 8 + 1 = 41, and 41 gives back
// tag 1 and index 5.
constexpr std::uint64_t kWatchedTag = 1;
constexpr std::uint64_t kMailboxTag = 2;

// Connections taken per readiness of a socket: the others stay queued for this loop's
// next turn or for another loop, so a burst spreads over the io threads.
constexpr int kAcceptsPerTurn = 8;
// Fixed, unlike the other two limits, which come from the connection's server.
constexpr std::chrono::milliseconds kDrainTime{2000};

// Wakes the loop that reads `mailbox`.
void ring(Mailbox& mailbox) {
    // An eventfd adds up what is written, so several rings before the loop wakes merge into one
    // readable event. The result can be ignored: a write refused because the counter is full finds
    // the descriptor readable anyway.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(mailbox.wake.get(), &one, sizeof one);
}

// ---- Time limits ----------------------------------------------------------------------

std::chrono::milliseconds lengthOf(const Connection& connection, TimerKind kind) {
    switch (kind) {
        case TimerKind::Header:
            return connection.server->state->headerTimeout;
        case TimerKind::KeepAlive:
            return connection.server->state->keepAliveTimeout;
        case TimerKind::Drain:
            return kDrainTime;
        case TimerKind::None:
            break;
    }
    // Zero means no limit, and armTimer then leaves the connection out of every list.
    return {};
}

// The connection must be in the list that timerList names. Where it has no neighbour on one side,
// the list's own end pointer is moved instead. Clearing `timer` is what marks it as being in no
// list, which armTimer and disarmTimer test before calling this.
void unlink(Loop& loop, Connection& connection) {
    TimerList& list = loop.timers[connection.timerList];
    (connection.previous != nullptr ? connection.previous->next : list.first) = connection.next;
    (connection.next != nullptr ? connection.next->previous : list.last) = connection.previous;
    connection.previous = nullptr;
    connection.next = nullptr;
    connection.timer = TimerKind::None;
}

// Lists are keyed by length, not by kind: a header limit and a keep-alive limit of equal length
// share one list, since appending keeps both in deadline order. An index is returned because
// growing the vector moves the lists.
std::uint8_t listFor(Loop& loop, std::chrono::milliseconds length) {
    for (std::size_t i = 0; i < loop.timers.size(); ++i) {
        if (loop.timers[i].length == length) return static_cast<std::uint8_t>(i);
    }
    loop.timers.push_back(TimerList{.length = length});
    return static_cast<std::uint8_t>(loop.timers.size() - 1);
}

void expireTimers(Loop& loop) {
    for (std::size_t i = 0; i < loop.timers.size(); ++i) {
        // Starts again from the head each time, as the handler may change the list. The connection
        // is unlinked first, so the handler finds it without a timer and can arm a new one. The
        // first deadline still ahead ends the list, because all later ones are no earlier.
        while (Connection* first = loop.timers[i].first) {
            if (first->deadline > loop.now) break;
            unlink(loop, *first);
            onExpired(loop, *first);
        }
    }
}

// ---- Accepting -----------------------------------------------------------------------

void setWatched(Loop& loop, std::size_t index, bool in) {
    // `inSet` changes only when epoll_ctl succeeds, so it tells what the kernel really holds;
    // makeLoop relies on this to notice a socket that could not be added. Without EPOLLET the
    // socket is level-triggered: connections left in the queue are reported again.
    Watched& watched = loop.watched[index];
    if (watched.inSet == in) return;
    epoll_event event{};
    // Every loop watches the socket; a connection wakes one of them, not all.
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.u64 = (static_cast<std::uint64_t>(index) << 3) | kWatchedTag;
    if (::epoll_ctl(loop.epoll.get(), in ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, watched.socket->fd.get(),
                    &event) == 0) {
        watched.inSet = in;
    }
}

void writeAcceptRetry(const Server& server, std::string_view failure,
                      std::chrono::milliseconds pause) {
    // A journal reads the "<4>" prefix as the priority of a warning; endAccepting uses "<3>", an
    // error.
    std::string line = server.state->journalErr ? "<4>" : "";
    appendLocalDateTime(line, std::time(nullptr), " ");
    line.append(" http: Accept error: ");
    line.append(failure);
    line.append("; retrying in ");
    appendDuration(line, pause);
    line.push_back('\n');
    writeAll(server.state->streams.err, line);
}

// Running out of descriptors, buffers or memory passes; the socket has not failed.
bool isTemporary(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The pause belongs to the socket and is shared by every loop that watches it. The first loop to
// fail after the last pause has run out counts the failure, sets the new end and writes the
// notice. A loop that fails during the pause only adopts its end, so one shortage is neither
// counted nor reported once per thread.
void restAccepting(Loop& loop, std::size_t index, const std::string& failure) {
    Watched& watched = loop.watched[index];
    AcceptPause& pause = watched.socket->pause;
    {
        const std::lock_guard lock(pause.mutex);
        if (loop.now >= pause.until) {
            const std::chrono::milliseconds length = acceptPause(++pause.failures);
            pause.until = loop.now + length;
            writeAcceptRetry(*watched.server, failure, length);
        }
        pause.failing.store(true);
        watched.resume = pause.until;
    }
    // Taken out of the set for the pause: a level-triggered socket with a waiting queue would
    // otherwise wake the loop again at once.
    setWatched(loop, index, false);
}

// A main socket's failure ends serving for all loops. A side socket is only marked as ended, and
// the exchange lets just one loop write the notice; the others drop the socket when they next see
// the mark.
void endAccepting(Loop& loop, std::size_t index, const std::string& failure) {
    Watched& watched = loop.watched[index];
    setWatched(loop, index, false);
    if (watched.main) {
        endServing(loop, failure);
        return;
    }
    if (!watched.socket->ended.exchange(true)) {
        writeAll(
            watched.server->state->streams.err,
            (watched.server->state->journalErr ? "<3>" : "") + failure + "; no longer accepting\n");
    }
}

void acceptFrom(Loop& loop, std::size_t index) {
    Watched& watched = loop.watched[index];
    ListeningSocket& socket = *watched.socket;
    if (socket.ended.load()) {
        setWatched(loop, index, false);
        return;
    }
    // Only accepted connections count towards the limit, not interrupted calls or peers that have
    // gone.
    for (int taken = 0; taken < kAcceptsPerTurn;) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int fd = ::accept4(socket.fd.get(), reinterpret_cast<sockaddr*>(&peer), &size,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            // Read without the mutex, so the usual accept pays for no lock. After a shortage, the
            // first success resets the count, and the next pause starts again from the shortest.
            if (socket.pause.failing.load(std::memory_order_relaxed)) {
                const std::lock_guard lock(socket.pause.mutex);
                socket.pause.failures = 0;
                socket.pause.failing.store(false);
            }
            openConnection(loop, *watched.server, fd, peer, size);
            ++taken;
            continue;
        }
        // Saved at once, before another call can change errno.
        const int error = errno;
        // Connections that went away while queued are passed over.
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        // The queue is empty, perhaps because another loop took the connections first.
        if (error == EAGAIN || error == EWOULDBLOCK) return;
        const std::string failure =
            "accept tcp " + socket.addressText + ": " +
            boost::system::error_code(error, boost::system::system_category()).message();
        if (isTemporary(error)) {
            restAccepting(loop, index, failure);
        } else {
            endAccepting(loop, index, failure);
        }
        return;
    }
}

// Puts back sockets whose pause is over. Being level-triggered, a socket with connections already
// queued reports them on the next wait.
void resumeAccepting(Loop& loop) {
    for (std::size_t i = 0; i < loop.watched.size(); ++i) {
        Watched& watched = loop.watched[i];
        if (!watched.inSet && !watched.socket->ended.load() && watched.resume <= loop.now) {
            setWatched(loop, i, true);
        }
    }
}

// ---- The mailbox -----------------------------------------------------------------------

// False when the loop is to return.
bool readMailbox(Loop& loop) {
    // The counter is cleared before the letters are taken. The other way round, a letter posted in
    // between could have its ring swallowed and lie unread, since later posts ring only for an
    // empty mailbox.
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t ignored = ::read(loop.mailbox->wake.get(), &count, sizeof count);
    std::vector<std::shared_ptr<Suspension>> letters;
    {
        const std::lock_guard lock(loop.mailbox->mutex);
        // Swapped out so that the coroutines run without the lock: one that posts to this mailbox
        // while it resumes would otherwise deadlock.
        letters.swap(loop.mailbox->letters);
        // Letters taken together with a stop are dropped, not resumed.
        if (loop.mailbox->stopping) return false;
    }
    for (const std::shared_ptr<Suspension>& letter : letters) {
        if (letter->abandoned) continue;
        // Names the connection being driven while its coroutine runs, and puts the former one back
        // afterwards.
        Connection* const outer = std::exchange(drivenConnection, letter->connection);
        letter->waiting.resume();
        drivenConnection = outer;
        if (letter->connection != nullptr) {
            onResumed(loop, *letter->connection);
        }
    }
    return true;
}

// Gives epoll_wait its timeout: 0 when connections wait to be revisited, -1 when there is nothing
// to time, else the time to the nearest deadline or end of a pause. Looking at each list's first
// entry is enough, as the lists are sorted.
int waitMilliseconds(const Loop& loop) {
    Clock::time_point next = Clock::time_point::max();
    for (const TimerList& list : loop.timers) {
        if (list.first != nullptr) next = std::min(next, list.first->deadline);
    }
    for (const Watched& watched : loop.watched) {
        if (!watched.inSet && !watched.socket->ended.load()) next = std::min(next, watched.resume);
    }
    if (!loop.revisit.empty()) return 0;
    if (next == Clock::time_point::max()) return -1;
    // Rounded up: with 0.3 ms left, a timeout of 0 would spin until the deadline, while 1 sleeps
    // past it. The clock is read afresh because the turn's work has taken time since loop.now. The
    // clamp turns an overdue deadline into 0 and keeps the value within an int.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
}

void revisitConnections(Loop& loop) {
    std::vector<Loop::Revisit> revisit;
    // Swapped out first, so a connection that asks for another visit waits for the next turn and
    // cannot hold up the other connections. It also keeps the iteration valid while new entries
    // are added.
    revisit.swap(loop.revisit);
    for (const Loop::Revisit& entry : revisit) {
        // A record that was closed or now holds another descriptor no longer matches, and its
        // entry is skipped.
        if (entry.connection->fd == entry.fd) onRevisit(loop, *entry.connection);
    }
}

}  // namespace

// Doubles from 5 ms up to one second: failures 1, 2 and 3 give 5, 10 and 20 ms, the eighth gives
// 640, and from the ninth on 1280 is cut to 1000. The loop stops at the cap, so a long row of
// failures cannot overflow.
std::chrono::milliseconds acceptPause(int failures) {
    std::chrono::milliseconds pause{5};
    for (int i = 1; i < failures && pause < std::chrono::seconds(1); ++i) {
        pause *= 2;
    }
    return std::min<std::chrono::milliseconds>(pause, std::chrono::seconds(1));
}

void post(Mailbox& mailbox, std::shared_ptr<Suspension> letter) {
    bool first = false;
    {
        const std::lock_guard lock(mailbox.mutex);
        if (mailbox.closed) return;
        first = mailbox.letters.empty();
        mailbox.letters.push_back(std::move(letter));
    }
    // Only the letter that finds the mailbox empty rings, since a ring for the earlier ones is
    // already on its way. Ringing after the lock is released spares the woken loop a wait for the
    // mutex.
    if (first) ring(mailbox);
}

void wakeToStop(Mailbox& mailbox) {
    {
        const std::lock_guard lock(mailbox.mutex);
        mailbox.stopping = true;
    }
    // Rings even when letters are waiting; the flag is set first, so the loop that wakes sees it.
    ring(mailbox);
}

// Takes the state's mutex and then each mailbox's, so a caller must hold neither. The calling loop
// is told through its own mailbox like the rest and finishes its turn before it returns.
void endServing(Loop& loop, const std::string& failure) {
    const std::lock_guard lock(loop.state->mutex);
    if (loop.failure->empty()) *loop.failure = failure;
    for (Loop* serving : loop.state->serving) {
        wakeToStop(*serving->mailbox);
    }
}

// The mutex keeps the list of loops still while it is walked. The counts themselves go on
// changing, so the sum is a momentary figure and not an exact one.
std::size_t requestsHeld(ListenerState& state) {
    const std::lock_guard lock(state.mutex);
    std::size_t held = 0;
    for (const Loop* loop : state.serving) {
        held += loop->slotsHeld.load(std::memory_order_relaxed);
    }
    return held;
}

// Defined here and not in the header, which only declares Connection and RequestSlot: destroying
// the arrays and slots the loop owns needs the complete types.
Loop::Loop() = default;
Loop::~Loop() = default;

void armTimer(Loop& loop, Connection& connection, TimerKind kind) {
    // Leaves the old list first, while timerList still names it. Arming therefore replaces a
    // running limit, and arming with a zero length simply removes it.
    if (connection.timer != TimerKind::None) unlink(loop, connection);
    const std::chrono::milliseconds length = lengthOf(connection, kind);
    if (length.count() == 0) return;
    connection.timerList = listFor(loop, length);
    // Taken only after listFor, which may grow the vector and would leave an earlier reference
    // dangling.
    TimerList& list = loop.timers[connection.timerList];
    connection.timer = kind;
    // Counted from the turn's time, which never goes back, so an appended deadline is never
    // earlier than the one before it.
    connection.deadline = loop.now + length;
    connection.previous = list.last;
    connection.next = nullptr;
    (list.last != nullptr ? list.last->next : list.first) = &connection;
    list.last = &connection;
}

void disarmTimer(Loop& loop, Connection& connection) {
    if (connection.timer != TimerKind::None) unlink(loop, connection);
}

// The loop keeps pointers to `state`, `server`, `failure` and the sockets, so all of them must
// outlive it. On an early return, the descriptors opened so far are closed by their owners.
std::unique_ptr<Loop> makeLoop(ListenerState& state, const Server& server,
                               std::span<const SideListener> sides, std::string& failure) {
    auto loop = std::make_unique<Loop>();
    loop->state = &state;
    loop->failure = &failure;
    loop->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    auto mailbox = std::make_shared<Mailbox>();
    mailbox->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!loop->epoll || !mailbox->wake) return nullptr;
    loop->mailbox = std::move(mailbox);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kMailboxTag;
    if (::epoll_ctl(loop->epoll.get(), EPOLL_CTL_ADD, loop->mailbox->wake.get(), &event) != 0) {
        return nullptr;
    }
    loop->readBuffer = std::make_unique<char[]>(kReadBufferSize);
    loop->now = Clock::now();
    for (const auto& socket : state.sockets) {
        loop->watched.push_back({.socket = socket.get(),
                                 .server = &server,
                                 .main = true,
                                 .inSet = false,
                                 .resume = {}});
    }
    for (const SideListener& side : sides) {
        if (!side.listener->state) continue;
        for (const auto& socket : side.listener->state->sockets) {
            loop->watched.push_back({.socket = socket.get(),
                                     .server = side.server,
                                     .main = false,
                                     .inSet = false,
                                     .resume = {}});
        }
    }
    // Done once the vector is complete, as an event names its socket by index. A single socket
    // that cannot be watched fails the whole loop.
    for (std::size_t i = 0; i < loop->watched.size(); ++i) {
        setWatched(*loop, i, true);
        if (!loop->watched[i].inSet) return nullptr;
    }
    return loop;
}

void runLoop(Loop& loop) {
    runningLoop = &loop;
    std::array<epoll_event, 128> events;
    for (bool serving = true; serving;) {
        // Runs once a turn, ahead of the wait that may put the thread to sleep.
        flushAccessLog();
        const int count = ::epoll_wait(loop.epoll.get(), events.data(),
                                       static_cast<int>(events.size()), waitMilliseconds(loop));
        loop.now = Clock::now();
        if (count < 0 && errno != EINTR) {
            // Nothing this loop could wait for would ever come: serving ends.
            endServing(loop, "epoll_wait: " + describeError(errno));
            break;
        }
        for (int i = 0; i < count; ++i) {
            const std::uint64_t data = events[static_cast<std::size_t>(i)].data.u64;
            const std::uint64_t tag = data & kTagMask;
            if (tag == kMailboxTag) {
                // The mailbox is read even if serving has already ended, and a stop does not cut
                // the turn short: the remaining events are still handled before the loop leaves.
                serving = readMailbox(loop) && serving;
            } else if (tag == kWatchedTag) {
                acceptFrom(loop, static_cast<std::size_t>(data >> 3));
            } else {
                onReady(loop,
                        *static_cast<Connection*>(events[static_cast<std::size_t>(i)].data.ptr),
                        events[static_cast<std::size_t>(i)].events);
            }
        }
        // These run after the events, so a connection that became ready in this turn is handled
        // before its deadline is checked. They also run when the wait timed out or was
        // interrupted.
        revisitConnections(loop);
        expireTimers(loop);
        resumeAccepting(loop);
    }
    {
        const std::lock_guard lock(loop.mailbox->mutex);
        // Closed before the connections go: a resume that comes later is dropped by post, and no
        // letter is left that points to a closed connection's request.
        loop.mailbox->closed = true;
        loop.mailbox->letters.clear();
    }
    closeAll(loop);
    runningLoop = nullptr;
}

}  // namespace murla
