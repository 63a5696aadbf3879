#pragma once
// One io thread of serving: its loop, the connections it serves and the sockets it
// accepts on. The loop's callbacks find it as the loop's owner.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "server/connection.h"
#include "server/listen.h"
#include "server/loop.h"
#include "server/server.h"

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

}  // namespace murla
