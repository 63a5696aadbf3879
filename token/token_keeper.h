#pragma once
// The one object that keeps the token: the OAuth client credentials and the fetch
// settings every fetch uses, the held token, the lock that serialises the token file's
// writers, its renewals, the last renewal's failure, and who is told what becomes of
// the token. The start makes one and hands it to everything that fetches, stores,
// serves or masks; tests make their own, and two keepers share nothing.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "token/fetch_settings.h"
#include "token/renewal.h"
#include "token/token_record.h"

namespace murla {

struct TokenKeeper {
    // Set before the first fetch, then only read. `name` is "" for the default
    // credential, or a named credential's name: its token file and its log lines carry it.
    std::string name{};
    std::string clientId{};
    std::string clientSecret{};
    FetchSettings fetch{};
    // Set before loadToken and before any fetch; the hooks must not block.
    TokenObserver observer{};

    // The held token and its view: none at start; never changed once held. Readers load
    // it once and keep using what they got; loads never wait for a fetch.
    std::atomic<std::shared_ptr<const HeldToken>> token{};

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

// What a named credential's log lines end with, " (credential <name>)"; "" for the
// default credential, whose lines stay as they always were.
std::string credentialSuffix(const TokenKeeper& keeper);

// What the keeper is told by the token file and the fetch (token/token_keeper.cpp): a
// record it now holds (its background renewal's schedule follows, then its observer),
// a token file that could not be written, a fetch that ended (its observer).
void noteTokenHeld(TokenKeeper& keeper, const Token& held);

// The held record alone, sharing the held token's life; nullptr when none is held.
std::shared_ptr<const Token> heldRecord(const TokenKeeper& keeper);
void noteWriteFailed(const TokenKeeper& keeper);
void noteFetchEnded(const TokenKeeper& keeper, const FetchOutcome& outcome);

}  // namespace murla
