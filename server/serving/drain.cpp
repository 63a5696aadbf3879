// The orderly stop: accepting ends at once on every loop, the requests already read
// are answered and their connections closed after them, idle ones at once, and one
// accepted that has sent nothing yet after its first request; serving returns when
// none is left or when the stop's limit has passed.
//
// The request comes from any thread (a signal's); each loop does its own part when its
// mail brings the call, so that nothing of a loop is touched from outside it.

#include "server/serving/drain.h"

#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "logging/logging.h"
#include "server/http/connection_pool.h"
#include "server/net/listener_state.h"
#include "server/serving/accept.h"
#include "server/serving/io_thread.h"
#include "service_manager/service_manager.h"

namespace murla {
namespace {

// The serving stage that may be stopped in order: one per process, as the signals are.
struct OrderlyStop {
    std::mutex mutex;
    std::shared_ptr<ListenerState> serving;  // while `run` serves with a stop timeout
    std::chrono::seconds limit{};            // zero: no limit
    bool begun = false;
    StopOutcome outcome;
};

OrderlyStop& orderlyStop() {
    static OrderlyStop stop;
    return stop;
}

std::string stopLine(std::chrono::seconds limit) {
    std::string line =
        "Stopping: accepting no more connections; answering the requests in progress";
    if (limit.count() > 0) line += " for up to " + std::to_string(limit.count()) + " s";
    return line;
}

Clock::time_point drainDeadline(const ListenerState& state) {
    return Clock::time_point(Clock::duration(state.drainUntil.load()));
}

// Every loop has left the sockets: none can be named by an event any more.
void closeListeningSockets(IoThread& thread) {
    ListenerState& state = *thread.state;
    const std::lock_guard lock(state.mutex);
    if (++state.loopsNotAccepting < state.serving.size()) return;
    for (Watched& watched : thread.watched) {
        watched.socket->fd.reset();
    }
}

// Closes the connections between requests and makes every request in progress the
// connection's last.
void endKeepAlive(IoThread& thread) {
    forEachConnection(thread.connections,
                      [&](Connection& connection) { endKeepAlive(thread.loop, connection); });
}

// The connections still open. Only `withUnasked` those that hold no request: the ones
// that linger after their last answer and the ones that have sent nothing yet.
std::size_t connectionsLeft(IoThread& thread, bool withUnasked) {
    std::size_t open = 0;
    forEachConnection(thread.connections, [&](const Connection& connection) {
        open += connection.stage != Stage::Closed &&
                (withUnasked ||
                 (connection.stage != Stage::Lingering && connection.stage != Stage::AwaitingHead));
    });
    return open;
}

}  // namespace

void offerOrderlyStop(const std::shared_ptr<ListenerState>& serving, std::chrono::seconds limit) {
    OrderlyStop& stop = orderlyStop();
    const std::lock_guard lock(stop.mutex);
    stop.serving = serving;
    stop.limit = limit;
}

void withdrawOrderlyStop(EndedBy endedBy) {
    OrderlyStop& stop = orderlyStop();
    const std::lock_guard lock(stop.mutex);
    if (stop.begun && stop.serving && endedBy == EndedBy::Stop) {
        stop.outcome = {.stopped = true, .cut = stop.serving->cut.load()};
    }
    stop.serving.reset();
}

bool stopServingInOrder() {
    OrderlyStop& stop = orderlyStop();
    const std::lock_guard lock(stop.mutex);
    if (!stop.serving) return false;
    ListenerState& state = *stop.serving;
    const Clock::time_point now = Clock::now();
    if (!stop.begun) {
        stop.begun = true;
        logging::info(stopLine(stop.limit));
        notifyStopping();
        if (stop.limit.count() > 0) {
            state.drainUntil.store((now + stop.limit).time_since_epoch().count());
        }
    } else {
        // Asked again: whoever asks will not wait any longer.
        state.drainUntil.store(now.time_since_epoch().count());
    }
    state.stopBegun.store(true);
    const std::lock_guard servingLock(state.mutex);
    for (IoThread* thread : state.serving) {
        postCall(*thread->loop.mailbox, beginDraining);
    }
    return true;
}

StopOutcome stopOutcome() {
    OrderlyStop& stop = orderlyStop();
    const std::lock_guard lock(stop.mutex);
    return stop.outcome;
}

void beginDraining(Loop& loop) {
    IoThread& thread = ioThreadOf(loop);
    if (thread.connections.draining) return;  // a second stop: the next turn finds its deadline
    thread.connections.draining = true;
    // Marked for every loop at once: a loop that has not yet read its call accepts no more.
    for (Watched& watched : thread.watched) {
        watched.socket->ended.store(true);
    }
    stopAccepting(thread);
    closeListeningSockets(thread);
    endKeepAlive(thread);
}

Clock::time_point drainTurn(IoThread& thread, Clock::time_point wanted) {
    if (thread.drained) return wanted;
    const Clock::time_point until = drainDeadline(*thread.state);
    const bool late = thread.loop.now >= until;
    if (late) {
        thread.state->cut.fetch_add(connectionsLeft(thread, false));
    }
    if (late || connectionsLeft(thread, true) == 0) {
        thread.drained = true;
        // A loop that has ended owes the watchdog no more answers.
        thread.pingsAnswered.store(std::numeric_limits<std::uint64_t>::max());
        wakeToStop(*thread.loop.mailbox);
        return wanted;
    }
    return std::min(wanted, until);
}

}  // namespace murla
