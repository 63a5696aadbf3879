#pragma once
// The one object that keeps the token: the OAuth client credentials and the fetch
// settings every fetch uses, the held token, the lock that serialises the token file's
// writers, and who is told what becomes of the token. The start makes one and hands it
// to everything that fetches, stores, serves or masks; tests make their own.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "token/renewal.h"
#include "token/token.h"

namespace murla {

struct TokenKeeper {
    // Set before the first fetch, then only read.
    std::string clientId{};
    std::string clientSecret{};
    FetchSettings fetch{};
    // Set before loadToken and before any fetch; the hooks must not block.
    TokenObserver observer{};

    // The held token: none at start; records are never changed once held. Readers load
    // it once and keep using what they got; loads never wait for a fetch.
    std::atomic<std::shared_ptr<const Token>> token{};

    // Serialises the token file's writers: a second write only starts once the first
    // one's rename is done. A fetched token is also made the held token under it, so
    // that overlapping stores cannot leave one record held and another in the file.
    std::mutex writeMutex{};
};

}  // namespace murla
