#pragma once
// Readiness: whether the held tokens can be served, and why not.

#include <string>
#include <string_view>

#include "service/credentials.h"
#include "token/instant.h"
#include "token/token_record.h"

namespace murla {

struct TokenKeeper;  // token/token_keeper.h

struct Readiness {
    bool ready = false;
    std::string reason;  // one line, without its line feed
};

// Ready while a token is held whose expiry is not before `at`. Otherwise the reason
// names the state (no token held; token expired at <RFC 3339>) and, when the last
// renewal failed, its cause.
Readiness readiness(const Token* held, Instant at, std::string_view lastFailure);

// The keeper's readiness now.
Readiness readinessOf(const TokenKeeper& keeper, Instant at);

// Ready while every credential is. A broker without named credentials says what its one
// keeper's readiness says; with them, the reason names each one that is not ready
// ("ocr: no token held; speech: token expired at ..."), or is "ok".
Readiness readinessOf(const Credentials& credentials, Instant at);

// What the keeper's last renewal left behind: its cause when it failed, "" when it
// succeeded.
void noteRenewalOutcome(TokenKeeper& keeper, std::string_view failureCause);
// Readiness's own observer on each keeper, so it comes before loadToken: every fetch
// that ends notes its outcome.
void keepRenewalFailures(Credentials& credentials);
std::string lastRenewalFailure(const TokenKeeper& keeper);

// A failure's text as readiness shows it: one line, bounded, without the keeper's secret.
std::string oneLineCause(const TokenKeeper& keeper, std::string_view cause);

}  // namespace murla
