#pragma once
// Waiting for a change of a credential's token (MURLA_WAIT_FOR_CHANGE): every answer of
// GET /api/token carries the token's entity tag, If-None-Match answers 304, and a
// request with wait_for_change=true and the tag it holds is parked until the token
// changes (200 with the new one) or its time limit passes (304), at most
// MURLA_MAX_WAITERS at once (503 with Retry-After past them).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/http/handler.h"
#include "service/credentials.h"
#include "service/token_access.h"

namespace murla {

// One keeper's changes, as its waiters see them.
struct ChangeChannel {
    TokenKeeper* keeper = nullptr;
    const TokenAccess* access = nullptr;  // its gate's trail, for the tokens answered
    std::size_t maxWaiters = 0;
    std::mutex mutex{};
    std::string lastTag{};  // of the last held token the channel told of
    // Each change that brought another tag counts one: a waiter parked at another count
    // than now's has missed nothing, whatever woke it.
    std::atomic<std::uint64_t> changes{0};
};

// A channel for each keeper, on its gate (`gates` in the keepers' order; both must
// outlive the channels), following the held token: an observer of each keeper, added
// before loadToken.
std::vector<std::unique_ptr<ChangeChannel>> followChanges(Credentials& credentials,
                                                          const std::vector<TokenAccess>& gates,
                                                          std::size_t maxWaiters);

// GET /api/token on the channel's keeper with tags, If-None-Match and the wait.
Handler waitingTokenHandlerOf(ChangeChannel& channel);

}  // namespace murla
