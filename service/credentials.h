#pragma once
// Every credential the broker holds a token for: the default one (CLIENT_ID, ./token.json,
// GET /api/token) and the named ones of MURLA_CREDENTIALS, each with a keeper of its own.

#include <memory>
#include <string>
#include <vector>

#include "token/token_keeper.h"

namespace murla {

struct TokenKeeper;  // token/token_keeper.h

struct Credentials {
    // The default credential first, when there is one, then the named ones in the order
    // MURLA_CREDENTIALS lists them. Made at start and never moved: handlers and the fetch
    // thread hold on to the keepers for as long as the process runs.
    std::vector<std::unique_ptr<TokenKeeper>> keepers{};
    // MURLA_CREDENTIALS is set: the status line, readiness and metrics name each credential.
    bool named = false;
};

// What the status line, readiness and metrics call a credential: its name, or "default".
std::string labelOf(const TokenKeeper& keeper);

// The keeper's token endpoint: "/api/token" for the default credential,
// "/api/token/<name>" for a named one.
std::string tokenRouteOf(const TokenKeeper& keeper);

// The held tokens for the service manager's status. A broker of the default credential
// alone says what tokenStatusNote says; with named credentials each one's is named
// ("default: token expires ...; ocr: no token held"), cut after the entries that fit
// in a status line, with how many were left out.
std::string tokenStatusNote(const Credentials& credentials);

// With a service manager, its status follows every renewal that is not the start's
// (which the start sequence reports once, for all): in the background, on a request,
// on a report or on the operator's word. An observer on each keeper, so before loadToken.
void followRenewalsInStatus(Credentials& credentials);

}  // namespace murla
