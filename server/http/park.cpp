// Parked requests across the loops: the lot of the loops that may hold some, the wakes
// it carries to each through its mailbox, and the answers each loop gives its woken
// ones, a bounded number per turn.

#include "server/http/park.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "server/http/connection.h"
#include "server/http/connection_pool.h"
#include "server/http/context_state.h"
#include "server/loop/loop.h"
#include "system/invariant.h"

namespace murla {
namespace {

// A change wakes thousands at once: a loop answers this many, then its other
// connections get their turn.
constexpr std::size_t kAnswersPerTurn = 64;

struct LotPlace {
    Loop* loop = nullptr;
    std::shared_ptr<Mailbox> mailbox;
    std::vector<const void*> wakes;  // channels woken since the loop last looked
};

struct ParkingLot {
    std::mutex mutex;
    std::vector<LotPlace> places;
};

ParkingLot& parkingLot() {
    static ParkingLot lot;
    return lot;
}

std::atomic<std::size_t> parked{0};

// The call a wake posts: the loop's parked requests on a woken channel join its queue.
void takeWakes(Loop& loop) {
    std::vector<const void*> wakes;
    {
        ParkingLot& lot = parkingLot();
        const std::lock_guard lock(lot.mutex);
        for (LotPlace& place : lot.places) {
            if (place.loop == &loop) wakes.swap(place.wakes);
        }
    }
    if (wakes.empty()) return;
    ConnectionPool& pool = poolOf(loop);
    for (auto& [connection, request] : pool.parked) {
        if (request.woken ||
            std::find(wakes.begin(), wakes.end(), request.channel) == wakes.end()) {
            continue;
        }
        request.woken = true;
        pool.woken.push_back({const_cast<Connection*>(connection), connection->fd});
    }
}

}  // namespace

void parkRequest(Context& context, const void* channel, std::uint64_t cookie,
                 std::chrono::milliseconds limit, ParkedAnswerer answer) {
    MURLA_ASSERT(context.written < 0 && answer != nullptr && limit.count() > 0);
    ParkOrder& order = context.state->park;
    order.channel = channel;
    order.cookie = cookie;
    order.limit = limit;
    order.answer = answer;
}

void wakeParked(const void* channel) {
    ParkingLot& lot = parkingLot();
    const std::lock_guard lock(lot.mutex);
    for (LotPlace& place : lot.places) {
        if (std::find(place.wakes.begin(), place.wakes.end(), channel) == place.wakes.end()) {
            place.wakes.push_back(channel);
        }
        postCall(*place.mailbox, takeWakes);
    }
}

std::size_t parkedCount() {
    return parked.load(std::memory_order_relaxed);
}

void countParked(std::ptrdiff_t change) {
    parked.fetch_add(static_cast<std::size_t>(change), std::memory_order_relaxed);
}

void joinParkingLot(Loop& loop) {
    ParkingLot& lot = parkingLot();
    const std::lock_guard lock(lot.mutex);
    lot.places.push_back({.loop = &loop, .mailbox = loop.mailbox, .wakes = {}});
}

void leaveParkingLot(Loop& loop) {
    ParkingLot& lot = parkingLot();
    const std::lock_guard lock(lot.mutex);
    std::erase_if(lot.places, [&](const LotPlace& place) { return place.loop == &loop; });
}

bool answerWokenParked(Loop& loop) {
    ConnectionPool& pool = poolOf(loop);
    for (std::size_t answered = 0; answered < kAnswersPerTurn && !pool.woken.empty();) {
        const ConnectionPool::Revisit entry = pool.woken.front();
        pool.woken.pop_front();
        // The record may have been closed, and reused, since it was woken.
        if (entry.connection->fd != entry.fd || entry.connection->stage != Stage::Parked) continue;
        const auto found = pool.parked.find(entry.connection);
        if (found == pool.parked.end() || !found->second.woken) continue;
        answerParked(loop, *entry.connection, ParkEnd::Woken);
        ++answered;
    }
    return !pool.woken.empty();
}

}  // namespace murla
