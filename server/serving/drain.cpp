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
#include "server/http/park.h"
#include "server/net/listener_state.h"
#include "server/serving/accept.h"
#include "server/serving/io_thread.h"
#include "server/serving/serving_state.h"
#include "service_manager/service_manager.h"

namespace murla {
namespace {

// The serving that may be stopped in order: one per process, as the signals are.
struct OrderlyStop {
    std::mutex mutex;
    ServingState* serving = nullptr;  // while serveConfigured serves with a stop timeout
    std::chrono::seconds limit{};     // zero: no limit
    StopOutcome outcome;
};

OrderlyStop& orderlyStop() {
    static OrderlyStop stop;
    return stop;
}

// Parked requests are named only when there are some: their answer comes at once.
std::string stopLine(std::chrono::seconds limit, std::size_t parked) {
    std::string line =
        "Stopping: accepting no more connections; answering the requests in progress";
    if (limit.count() > 0) line += " for up to " + std::to_string(limit.count()) + " s";
    if (parked > 0) line += ", and the " + std::to_string(parked) + " parked at once";
    return line;
}

Clock::time_point drainDeadline(const ServingState& serving) {
    return Clock::time_point(Clock::duration(serving.drainUntil.load()));
}

// Every loop has left the sockets: none can be named by an event any more.
void closeListeningSockets(IoThread& thread) {
    ServingState& serving = *thread.serving;
    const std::lock_guard lock(serving.mutex);
    if (++serving.loopsNotAccepting < serving.loops.size()) return;
    for (Watched& watched : thread.watched) {
        watched.socket->listening->fd.reset();
    }
}

// Closes the connections between requests and makes every request in progress the
// connection's last.
void endKeepAlive(IoThread& thread) {
    forEachConnection(thread.connections, [&](Connection& connection) {
        endKeepAlive(thread.connections.loop, connection);
    });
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

void offerOrderlyStop(ServingState& serving, std::chrono::seconds limit) {
    OrderlyStop& stop = orderlyStop();
    const std::lock_guard lock(stop.mutex);
    stop.serving = &serving;
    stop.limit = limit;
}

void withdrawOrderlyStop(EndedBy endedBy) {
    OrderlyStop& stop = orderlyStop();
    const std::lock_guard lock(stop.mutex);
    if (stop.serving != nullptr && stop.serving->stopBegun.load() && endedBy == EndedBy::Stop) {
        stop.outcome = {.stopped = true, .cut = stop.serving->cut.load()};
    }
    stop.serving = nullptr;
}

bool stopServingInOrder() {
    OrderlyStop& stop = orderlyStop();
    const std::lock_guard lock(stop.mutex);
    if (stop.serving == nullptr) return false;
    ServingState& serving = *stop.serving;
    const Clock::time_point now = Clock::now();
    // Only this function sets it, under the stop's mutex.
    if (!serving.stopBegun.load()) {
        logging::info(stopLine(stop.limit, parkedCount()));
        notifyStopping();
        if (stop.limit.count() > 0) {
            serving.drainUntil.store((now + stop.limit).time_since_epoch().count());
        }
    } else {
        // Asked again: whoever asks will not wait any longer.
        serving.drainUntil.store(now.time_since_epoch().count());
    }
    serving.stopBegun.store(true);
    const std::lock_guard servingLock(serving.mutex);
    for (IoThread* thread : serving.loops) {
        postCall(*thread->connections.loop.mailbox, beginDraining);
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
    // A second stop: the next turn finds its deadline.
    if (thread.connections.drain != Drain::None) return;
    thread.connections.drain = Drain::Begun;
    // Marked for every loop at once: a loop that has not yet read its call accepts no more.
    for (Watched& watched : thread.watched) {
        watched.socket->ended.store(true);
    }
    stopAccepting(thread);
    closeListeningSockets(thread);
    endKeepAlive(thread);
}

Clock::time_point drainTurn(IoThread& thread, Clock::time_point wanted) {
    if (thread.connections.drain == Drain::Done) return wanted;
    const Clock::time_point until = drainDeadline(*thread.serving);
    const bool late = thread.connections.loop.now >= until;
    if (late) {
        thread.serving->cut.fetch_add(connectionsLeft(thread, false));
    }
    if (late || connectionsLeft(thread, true) == 0) {
        thread.connections.drain = Drain::Done;
        // A loop that has ended owes the watchdog no more answers.
        thread.pingsAnswered.store(std::numeric_limits<std::uint64_t>::max());
        wakeToStop(*thread.connections.loop.mailbox);
        return wanted;
    }
    return std::min(wanted, until);
}

}  // namespace murla
