// The keeper's own: its token file's name, its observers, its held record.

#include "token/token_keeper.h"

#include <array>
#include <utility>

#include "token/renewal.h"

namespace murla {
namespace {

// An observer that fails must not take the fetch thread, a fetch, or the observers
// after it with it.
template <class Hook, class... Arguments>
void tellEach(const TokenKeeper& keeper, Hook TokenObserver::*hook, const Arguments&... arguments) {
    for (const TokenObserver& observer : keeper.observers) {
        if (!(observer.*hook)) continue;
        try {
            (observer.*hook)(arguments...);
        } catch (...) {
        }
    }
}

}  // namespace

std::string tokenFilePath(const TokenKeeper& keeper) {
    return keeper.name.empty() ? "./token.json" : "./token-" + keeper.name + ".json";
}

logging::About aboutOf(const TokenKeeper& keeper) {
    return {keeper.name};
}

void HeldTokenCell::store(std::shared_ptr<const HeldToken> token) {
    const std::lock_guard lock(storing);
    // `current` first: a reader that still finds the old address there answers with the
    // old token only while a load of `held` would give it too.
    current.store(token.get());
    held.store(std::move(token));
}

namespace {

// A thread's snapshots, one per keeper it serves (a handful of credentials), by the
// cell's address; the oldest gives way when there are more.
struct Snapshot {
    const HeldTokenCell* cell = nullptr;
    std::shared_ptr<const HeldToken> held;
};

struct Snapshots {
    std::array<Snapshot, 8> entries;
    std::size_t next = 0;
};

thread_local Snapshots snapshots;

}  // namespace

const HeldToken* heldSnapshot(const TokenKeeper& keeper) {
    const HeldTokenCell& cell = keeper.token;
    const HeldToken* current = cell.current.load();
    Snapshots& mine = snapshots;
    Snapshot* entry = nullptr;
    for (Snapshot& candidate : mine.entries) {
        if (candidate.cell == &cell) {
            entry = &candidate;
            break;
        }
    }
    // The kept reference holds its token alive, so no other token can have its address.
    if (entry != nullptr && entry->held.get() == current) return current;
    if (entry == nullptr) {
        entry = &mine.entries[mine.next];
        mine.next = (mine.next + 1) % mine.entries.size();
        entry->cell = &cell;
    }
    entry->held = cell.load();
    return entry->held.get();
}

TokenKeeper::~TokenKeeper() {
    forgetRenewals(*this);
}

void addObserver(TokenKeeper& keeper, TokenObserver observer) {
    keeper.observers.push_back(std::move(observer));
}

void noteTokenHeld(const TokenKeeper& keeper, const Token& held) {
    tellEach(keeper, &TokenObserver::tokenHeld, held);
}

std::shared_ptr<const Token> heldRecord(const TokenKeeper& keeper) {
    std::shared_ptr<const HeldToken> held = keeper.token.load();
    if (!held) return nullptr;
    const Token* record = &held->record;
    return {std::move(held), record};
}

void noteWriteFailed(const TokenKeeper& keeper) {
    tellEach(keeper, &TokenObserver::writeFailed);
}

void noteFetchEnded(const TokenKeeper& keeper, const FetchOutcome& outcome) {
    tellEach(keeper, &TokenObserver::fetchEnded, outcome);
}

}  // namespace murla
