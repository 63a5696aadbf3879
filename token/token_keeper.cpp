// The keeper's own: its token file's name, its observers, its held record.

#include "token/token_keeper.h"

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
