// The pool's records and request slots: taken and given back by the connection's stages.

#include "server/http/connection_pool.h"

#include <new>
#include <string>
#include <utility>

namespace murla {
namespace {

// Lends out connection records and request slots and takes them back, allocating only when no free
// one is left. Records come from a linked free list filled 256 at a time; a slot comes from a
// stack of spares and hangs off its record until releaseSlot detaches it. Nothing here locks, so a
// pool must be used from one thread.
constexpr std::size_t kIdleBufferCapacity = 4096;
constexpr std::size_t kSpareSlots = 16;

void trim(std::string& text) {
    // Clearing comes first because shrink_to_fit cannot go below the text's size; a capacity of
    // exactly 4096 is kept, text and all.
    if (text.capacity() > kIdleBufferCapacity) {
        text.clear();
        text.shrink_to_fit();
    }
}

}  // namespace

// A free record is linked to the next through its timer's place: it is in no list.
Connection* takeRecord(ConnectionPool& pool) {
    if (pool.free == nullptr) {
        auto block = std::make_unique<Connection[]>(kBlockSize);
        for (std::size_t i = 0; i < kBlockSize; ++i) {
            block[i].timer.next = pool.free != nullptr ? &pool.free->timer : nullptr;
            pool.free = &block[i];
        }
        pool.blocks.push_back(std::move(block));
    }
    Connection* record = pool.free;
    // The link must be read before the record is reset, which wipes timer.next.
    pool.free = record->timer.next != nullptr ? &recordOf(*record->timer.next) : nullptr;
    *record = Connection{};
    return record;
}

// Writes the link alone: stage and fd stay as the caller left them, and forEachConnection still
// visits the record.
void freeRecord(ConnectionPool& pool, Connection& connection) {
    connection.timer.next = pool.free != nullptr ? &pool.free->timer : nullptr;
    pool.free = &connection;
}

RequestSlot& takeSlot(ConnectionPool& pool, Connection& connection) {
    if (connection.slot != nullptr) {
        return *connection.slot;
    }
    std::unique_ptr<RequestSlot> slot;
    if (!pool.spareSlots.empty()) {
        slot = std::move(pool.spareSlots.back());
        pool.spareSlots.pop_back();
    } else {
        slot = std::make_unique<RequestSlot>();
    }
    pool.slotsHeld.store(pool.slotsHeld.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    // A spare still points at the connection it last served, so this is set on each take.
    slot->state.connection = &connection.shared;
    slot->context.state = &slot->state;
    connection.slot = slot.release();
    return *connection.slot;
}

void releaseSlot(ConnectionPool& pool, Connection& connection) {
    std::unique_ptr<RequestSlot> slot(std::exchange(connection.slot, nullptr));
    if (!slot) {
        return;
    }
    pool.slotsHeld.store(pool.slotsHeld.load(std::memory_order_relaxed) - 1,
                         std::memory_order_relaxed);
    // The task and parser are destroyed first, since arena.release() frees memory they may still
    // use.
    slot->task.reset();
    slot->parser.reset();
    slot->arena.release();
    slot->input.clear();
    slot->unfed = false;
    slot->interim = false;
    slot->refused = false;
    slot->sent = 0;
    for (std::string* text :
         {&slot->input, &slot->state.body, &slot->state.requestBody, &slot->state.scratch,
          &slot->state.answerHeaders, &slot->head, &slot->decodedPath}) {
        trim(*text);
    }
    // A slot beyond 16 spares, or one the vector cannot store, is destroyed on return.
    if (pool.spareSlots.size() < kSpareSlots) {
        try {
            pool.spareSlots.push_back(std::move(slot));
        } catch (const std::bad_alloc&) {
        }
    }
}

}  // namespace murla
