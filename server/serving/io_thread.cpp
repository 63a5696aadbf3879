// An io thread: its loop's callbacks for the listening sockets, arrivals and the end of
// each turn; making it, running it and ending serving from it.

#include "server/serving/io_thread.h"

#include <unistd.h>

#include <memory>
#include <mutex>

#include "server/http/access_log.h"
#include "server/http/connection.h"
#include "server/http/connection_pool.h"
#include "server/http/park.h"
#include "server/net/listener_state.h"
#include "server/serving/drain.h"
#include "server/serving/serving_state.h"

namespace murla {
namespace {

void onListenerReady(Loop& loop, void* target, std::uint32_t) {
    acceptFrom(ioThreadOf(loop), *static_cast<Watched*>(target));
}

void onArrived(Loop& loop, const Arrival& arrival) {
    // A stop has begun here: like those still queued on a closed listening socket, a
    // connection handed over now is not taken.
    if (poolOf(loop).drain != Drain::None) {
        dropConnection(loop, arrival.fd);
        return;
    }
    openConnection(loop, *static_cast<const Server*>(arrival.target), arrival.fd, arrival.peer,
                   arrival.peerSize);
}

Clock::time_point afterTurn(Loop& loop) {
    IoThread& thread = ioThreadOf(loop);
    const bool unread = revisitConnections(loop);
    const bool more = answerWokenParked(loop) || unread;
    Clock::time_point resume = resumeAccepting(thread);
    if (thread.connections.drain != Drain::None) resume = drainTurn(thread, resume);
    // The turn's access-log lines go out before the loop may sleep.
    flushAccessLog();
    return more ? Clock::time_point::min() : resume;
}

// A connection handed over as the loop ended: it was counted for this loop.
void onDropped(Loop& loop, const Arrival& arrival) {
    dropConnection(loop, arrival.fd);
}

}  // namespace

std::unique_ptr<IoThread> makeIoThread(ServingState& serving, std::string& failure) {
    auto thread = std::make_unique<IoThread>();
    thread->serving = &serving;
    thread->failure = &failure;
    Loop& loop = thread->connections.loop;
    if (!openLoop(loop)) return nullptr;
    loop.onReady[kConnectionKind] = onConnectionReady;
    loop.onReady[kListenerKind] = onListenerReady;
    loop.onExpired = onConnectionExpired;
    loop.onResumed = onConnectionResumed;
    loop.onArrived = onArrived;
    loop.onDropped = onDropped;
    loop.afterTurn = afterTurn;
    thread->connections.readBuffer.resize(kReadBufferSize);
    for (AcceptingSocket& socket : serving.sockets) {
        thread->watched.push_back({.socket = &socket});
    }
    if (!watchListeners(*thread)) return nullptr;
    return thread;
}

void runIoThread(IoThread& thread) {
    joinParkingLot(thread.connections.loop);
    const std::string failure = runLoop(thread.connections.loop);
    leaveParkingLot(thread.connections.loop);
    flushAccessLog();  // the last turn's lines
    // Nothing this loop could wait for would ever come: serving ends.
    if (!failure.empty()) endServing(thread, failure);
    forEachConnection(thread.connections, [&](Connection& connection) {
        abandonConnection(thread.connections.loop, connection);
    });
}

void endServing(IoThread& thread, const std::string& failure) {
    const std::lock_guard lock(thread.serving->mutex);
    if (thread.failure->empty()) *thread.failure = failure;
    for (IoThread* loop : thread.serving->loops) {
        wakeToStop(*loop->connections.loop.mailbox);
    }
}

std::size_t requestsHeld(ServingState& serving) {
    const std::lock_guard lock(serving.mutex);
    std::size_t held = 0;
    for (const IoThread* thread : serving.loops) {
        held += thread->connections.slotsHeld.load(std::memory_order_relaxed);
    }
    return held;
}

}  // namespace murla
