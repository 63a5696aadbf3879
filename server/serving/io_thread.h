#pragma once
// One io thread of serving: its loop, the connections it serves and the sockets it
// accepts on. The loop's callbacks find it as the loop's owner.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "server/http/connection.h"
#include "server/net/listen.h"
#include "server/loop/loop.h"
#include "server/serving/serve.h"
#include "server/http/server.h"

namespace murla {

struct ListenerState;

struct IoThread {
    Loop loop;
    ConnectionPool connections;
    std::vector<Watched> watched;  // filled before the loop runs: its entries never move
    // The other io threads of this serving, set before any loop runs: new connections
    // are spread over them.
    std::vector<IoThread*> peers;
    ListenerState* state = nullptr;
    std::string* failure = nullptr;  // serving's end, the first main failure; under `state`'s mutex
    bool draining = false;           // an orderly stop has reached this loop
    bool drained = false;            // and it has asked its loop to return
    // The watchdog's pings: sent by its thread, answered by this loop's.
    std::atomic<std::uint64_t> pingsSent{0};
    std::atomic<std::uint64_t> pingsAnswered{0};
};

inline IoThread& ioThreadOf(Loop& loop) {
    return *static_cast<IoThread*>(loop.owner);
}

// Makes an io thread that accepts on `state`'s sockets for `server` and on each side's
// sockets for its own server; null when its loop cannot be made.
std::unique_ptr<IoThread> makeIoThread(ListenerState& state, const Server& server,
                                       std::span<const SideListener> sides, std::string& failure);
// Serves until stopped or a main socket fails; then closes every connection.
void runIoThread(IoThread& thread);
// Ends serving with `failure` (the first one given wins): every io thread returns.
void endServing(IoThread& thread, const std::string& failure);

// serve.cpp: the listener that stopServingInOrder stops, while run serves it; then how
// serving ended (`serve`'s failure text).
void offerOrderlyStop(const std::shared_ptr<ListenerState>& serving, std::chrono::seconds limit);
void withdrawOrderlyStop(const std::string& failure);
// An orderly stop reached this loop: it accepts no more, closes its idle connections
// and ends keep-alive for the others (drain.cpp).
void beginDraining(Loop& loop);
// After each turn of a draining loop: returns when every connection is gone, or cuts
// the ones left once the stop's limit has passed; when it is wanted next.
Clock::time_point drainTurn(IoThread& thread, Clock::time_point wanted);
// accept.cpp: takes every listening socket out of this loop's set, for good.
void stopAccepting(IoThread& thread);
// connection.cpp: closes the connections between requests and makes every request in
// progress the connection's last; counts the connections still open (those that linger
// after their last answer only `withLingering`).
void endKeepAlive(IoThread& thread);
std::size_t connectionsLeft(const IoThread& thread, bool withLingering);

}  // namespace murla
