#pragma once
// The one object that keeps a credential's token: the OAuth client credentials and the
// fetch settings every fetch uses, the held token, the lock that serialises the token
// file's writers, its renewals, the last renewal's failure, and the observers told what
// becomes of the token. Two keepers share nothing.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "token/fetch_outcome.h"
#include "token/fetch_settings.h"
#include "token/renewal_state.h"
#include "token/token_record.h"

namespace murla {

// Where a keeper holds its token: loads and stores as of an atomic shared_ptr, and the
// held token's address beside it, which each io thread compares with its own snapshot
// (heldSnapshot) without touching the shared count every load of the pointer moves
// from core to core. A cache line of its own: a store's line is no neighbour's.
struct alignas(64) HeldTokenCell {
    std::shared_ptr<const HeldToken> load() const { return held.load(); }
    void store(std::shared_ptr<const HeldToken> token);

    std::atomic<std::shared_ptr<const HeldToken>> held{};
    // Set before `held` on every store: a reader that sees it has changed loads `held`.
    std::atomic<const HeldToken*> current{nullptr};
    std::mutex storing{};  // two stores at once could leave `current` on the other's token
};

// Told of what happens to a keeper's token; each hook may be empty and must not block.
struct TokenObserver {
    // Every fetch that ended, on the thread that runs its FetchDone, before it.
    std::function<void(const FetchOutcome&)> fetchEnded{};
    // A token file that could not be written, on the thread that wrote it.
    std::function<void()> writeFailed{};
    // Every record that became the held token: loadToken's on its caller's thread, a
    // fetch's on the fetch thread, in the order in which they were held.
    std::function<void(const Token&)> tokenHeld{};
};

struct TokenKeeper {
    // Set before the first fetch, then only read. `name` is "" for the default
    // credential, or a named credential's name: its token file and its log lines carry it.
    std::string name{};
    std::string clientId{};
    std::string clientSecret{};
    FetchSettings fetch{};
    // Added before loadToken and before any fetch, then only read. Each is told of
    // everything on its own: none sees another, so the order they were added in is
    // of no account.
    std::vector<TokenObserver> observers{};

    // The held token and its view: none at start; never changed once held. Readers load
    // it once and keep using what they got; loads never wait for a fetch.
    HeldTokenCell token{};

    // Serialises the token file's writers: a second write only starts once the first
    // one's rename is done. A fetched token is also made the held token under it, so
    // that overlapping stores cannot leave one record held and another in the file.
    std::mutex writeMutex{};

    // The renewal settings, the background renewal's schedule and the renewal that
    // requests join: the fetch thread's, under its lock (token/renewal.cpp).
    RenewalState renewals{};

    // The last renewal's failure as readiness shows it (one line, the secret masked);
    // none after one that succeeded, or before the first.
    std::atomic<std::shared_ptr<const std::string>> lastFailure{};

    // Its background renewal ends with it.
    ~TokenKeeper();
};

// The keeper's token file: ./token.json for the default credential, ./token-<name>.json
// for a named one.
std::string tokenFilePath(const TokenKeeper& keeper);

// What a credential's log lines are about: a named credential's lines name it (as
// " (credential <name>)" in the text layouts), the default credential's name none.
logging::About aboutOf(const TokenKeeper& keeper);

// Adds `observer` to the keeper's; before loadToken and before any fetch.
void addObserver(TokenKeeper& keeper, TokenObserver observer);

// What the keeper passes on to each of its observers: a record it now holds, a token
// file that could not be written, a fetch that ended. An observer that throws is
// skipped, never the next one.
void noteTokenHeld(const TokenKeeper& keeper, const Token& held);
void noteWriteFailed(const TokenKeeper& keeper);
void noteFetchEnded(const TokenKeeper& keeper, const FetchOutcome& outcome);

// The token `keeper` holds as this thread last took it, taken again when the keeper has
// stored another since; nullptr when none is held. Valid until this thread asks again.
// The thread keeps a reference to it meanwhile, so the shared count is not touched.
const HeldToken* heldSnapshot(const TokenKeeper& keeper);

// The held record alone, sharing the held token's life; nullptr when none is held.
std::shared_ptr<const Token> heldRecord(const TokenKeeper& keeper);

}  // namespace murla
