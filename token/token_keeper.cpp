// What the keeper is told of its token, by the token file and the fetch, and what it
// passes on: to its background renewal's schedule and to its observer.

#include "token/token_keeper.h"

namespace murla {
namespace {

// An observer that fails must not take the fetch thread, or a fetch, with it.
template <class Hook, class... Arguments>
void tell(const Hook& hook, const Arguments&... arguments) {
    if (!hook) return;
    try {
        hook(arguments...);
    } catch (...) {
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

void noteTokenHeld(TokenKeeper& keeper, const Token& held) {
    followHeldToken(keeper, held);
    tell(keeper.observer.tokenHeld, held);
}

std::shared_ptr<const Token> heldRecord(const TokenKeeper& keeper) {
    std::shared_ptr<const HeldToken> held = keeper.token.load();
    if (!held) return nullptr;
    const Token* record = &held->record;
    return {std::move(held), record};
}

void noteWriteFailed(const TokenKeeper& keeper) {
    tell(keeper.observer.writeFailed);
}

void noteFetchEnded(const TokenKeeper& keeper, const FetchOutcome& outcome) {
    tell(keeper.observer.fetchEnded, outcome);
}

}  // namespace murla
