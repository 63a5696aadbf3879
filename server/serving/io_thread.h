#pragma once
// One io thread of serving: its loop with the connections it serves, and the sockets it
// accepts on. The loop is the first member of its pool, the pool the first of the io
// thread, so that each is reached from the loop the callbacks are given.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "server/http/connection_pool.h"
#include "server/loop/loop.h"
#include "server/serving/accept.h"

namespace murla {

struct ServingState;

// Cache-line aligned: its loop's stamps, written every turn, share no line with
// another thread's record.
struct alignas(64) IoThread {
    ConnectionPool connections;    // first, with its loop
    std::vector<Watched> watched;  // filled before the loop runs: its entries never move
    // The other io threads of this serving, set before any loop runs: new connections
    // are spread over them.
    std::vector<IoThread*> peers;
    ServingState* serving = nullptr;
    std::string* failure =
        nullptr;  // serving's end, the first main failure; under `serving`'s mutex
    // The watchdog's pings: sent by its thread, answered by this loop's.
    std::atomic<std::uint64_t> pingsSent{0};
    std::atomic<std::uint64_t> pingsAnswered{0};
};

static_assert(std::is_standard_layout_v<IoThread> && offsetof(IoThread, connections) == 0,
              "an io thread is reached from its loop");

// The io thread whose loop `loop` is.
inline IoThread& ioThreadOf(Loop& loop) {
    return *reinterpret_cast<IoThread*>(&poolOf(loop));
}

// Makes an io thread that accepts on `serving`'s sockets, each for its own server; null
// when its loop cannot be made.
std::unique_ptr<IoThread> makeIoThread(ServingState& serving, std::string& failure);
// Serves until stopped or a main socket fails; then closes every connection.
void runIoThread(IoThread& thread);
// Ends serving with `failure` (the first one given wins): every io thread returns.
void endServing(IoThread& thread, const std::string& failure);

// Requests that hold a parser and buffers now, over every loop of `serving`: those
// being read, handled or written. An idle kept connection holds none.
std::size_t requestsHeld(ServingState& serving);

}  // namespace murla
