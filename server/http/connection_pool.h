#pragma once
// One io thread's loop and its connections: records in blocks that never move (a free
// one is reused first), the spare request slots, and the buffer every read lands in first.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "server/http/connection.h"
#include "server/loop/loop.h"

namespace murla {

inline constexpr std::size_t kReadBufferSize = 64 * 1024;
inline constexpr std::size_t kBlockSize = 256;

// How far an orderly stop has come on a loop; set on the loop's own thread.
enum class Drain : std::uint8_t {
    None,   // serving as usual
    Begun,  // every request read from now on is its connection's last
    Done,   // the loop has been told to return
};

struct ConnectionPool {
    Loop loop;  // first: the loop's callbacks reach the pool from the loop they are given
    std::vector<std::unique_ptr<Connection[]>> blocks;
    Connection* free = nullptr;
    std::vector<std::unique_ptr<RequestSlot>> spareSlots;
    // Only the pool's thread writes it, with plain stores: a relaxed atomic so that
    // requestsHeld may read it from elsewhere.
    std::atomic<std::size_t> slotsHeld{0};
    // Connections open or handed to this pool's loop: the accepting loops read it to
    // spread new connections. The loop that accepts a connection adds it (before the
    // hand-over, so that a burst spreads); closeConnection takes it off, or
    // dropConnection for one this loop never serves.
    std::atomic<std::size_t> open{0};
    // A vector, not a unique_ptr: clang counts a unique_ptr member as breaking the
    // standard layout that poolOf relies on.
    std::vector<char> readBuffer;
    // Connections whose turn ended with bytes still unread: the socket gives no new
    // edge for them, so the io thread comes back to them itself.
    struct Revisit {
        Connection* connection;
        int fd;  // the record may have been closed and reused meanwhile
    };
    std::vector<Revisit> revisit;
    // What each parked connection keeps of its request, and the woken ones in the order
    // they are to be answered.
    std::unordered_map<const Connection*, ParkedRequest> parked;
    std::deque<Revisit> woken;
    Drain drain = Drain::None;
};

static_assert(std::is_standard_layout_v<ConnectionPool> && offsetof(ConnectionPool, loop) == 0,
              "a pool is reached from its loop");

// The pool whose loop `loop` is; only a pool's loop runs the connections' callbacks.
inline ConnectionPool& poolOf(Loop& loop) {
    return *reinterpret_cast<ConnectionPool*>(&loop);
}

// A cleared record, from the free list or a new block.
Connection* takeRecord(ConnectionPool& pool);
// The record goes back to the free list.
void freeRecord(ConnectionPool& pool, Connection& connection);
// The connection's request slot: a spare one, or new.
RequestSlot& takeSlot(ConnectionPool& pool, Connection& connection);
// What one request needed goes back to the spares, without what one large request grew.
void releaseSlot(ConnectionPool& pool, Connection& connection);

// Calls `visit` with every record of the pool, free ones too.
template <typename Visit>
void forEachConnection(ConnectionPool& pool, Visit&& visit) {
    for (const auto& block : pool.blocks) {
        for (std::size_t i = 0; i < kBlockSize; ++i) {
            visit(block[i]);
        }
    }
}

}  // namespace murla
