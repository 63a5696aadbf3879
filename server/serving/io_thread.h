#pragma once
// One io thread of serving: its loop, the connections it serves and the sockets it
// accepts on. The loop's owner is its connection pool, whose owner is the io thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "server/http/connection_pool.h"
#include "server/http/server.h"
#include "server/loop/loop.h"
#include "server/serving/accept.h"
#include "server/serving/serve.h"

namespace murla {

struct ListenerState;

// Cache-line aligned: its loop's stamps, written every turn, share no line with
// another thread's record.
struct alignas(64) IoThread {
    Loop loop;
    ConnectionPool connections;
    std::vector<Watched> watched;  // filled before the loop runs: its entries never move
    // The other io threads of this serving, set before any loop runs: new connections
    // are spread over them.
    std::vector<IoThread*> peers;
    ListenerState* state = nullptr;
    std::string* failure = nullptr;  // serving's end, the first main failure; under `state`'s mutex
    bool drained = false;            // an orderly stop has asked this loop to return
    // The watchdog's pings: sent by its thread, answered by this loop's.
    std::atomic<std::uint64_t> pingsSent{0};
    std::atomic<std::uint64_t> pingsAnswered{0};
};

inline IoThread& ioThreadOf(Loop& loop) {
    return *static_cast<IoThread*>(poolOf(loop).owner);
}

// Makes an io thread that accepts on `state`'s sockets for `server` and on each side's
// sockets for its own server; null when its loop cannot be made.
std::unique_ptr<IoThread> makeIoThread(ListenerState& state, const Server& server,
                                       std::span<const SideListener> sides, std::string& failure);
// Serves until stopped or a main socket fails; then closes every connection.
void runIoThread(IoThread& thread);
// Ends serving with `failure` (the first one given wins): every io thread returns.
void endServing(IoThread& thread, const std::string& failure);

// Requests that hold a parser and buffers now, over every loop serving `state`: those
// being read, handled or written. An idle kept connection holds none.
std::size_t requestsHeld(ListenerState& state);

}  // namespace murla
