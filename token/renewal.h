#pragma once
// Renewals of the held token. Every fetch is its own transfer on one long-lived fetch
// thread, so a renewal costs a transfer and a little memory, never a thread; the
// caller learns that its fetch has ended through a plain callback, which it can
// deliver to its own thread however it likes. Optionally the held token is renewed in
// the background before it expires, and requests that find it expired share the
// renewal already running.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "token/fetch_outcome.h"
#include "token/renewal_state.h"

namespace murla {

struct TokenKeeper;  // token/token_keeper.h

// Runs once when the fetch has ended and its token (if any) is written and held: on
// the fetch thread, or on the caller's thread when the fetch could not even begin.
using FetchDone = std::function<void(const FetchOutcome&)>;

// Starts a fetch for `keeper` (as fetchToken, whose log lines it writes) and returns at
// once; the keeper must outlive it. Throws only when the request for the fetch itself
// cannot be recorded (out of memory); then `done` never runs.
void startFetch(TokenKeeper& keeper, FetchCause cause, FetchDone done);

// The renewal of a request that found the keeper's held token expired: a fetch of its
// own, or, with shared renewal on, a place among the waiters of the renewal already
// running for the same keeper.
void renewExpiredToken(TokenKeeper& keeper, FetchDone done);

// Fetches a new token with the client-credentials grant, writes it to the token file
// and makes it the keeper's held token, and returns once that has ended. Failures are
// log lines; the caller reads the held token after.
void fetchToken(TokenKeeper& keeper);

// Fetches for every keeper side by side, each as fetchToken, and returns once each
// has ended.
void fetchTokens(const std::vector<TokenKeeper*>& keepers);

// What a client's report that the provider refused `reported` (the token it was given)
// comes to.
enum class ReportVerdict : std::uint8_t {
    Renewing,        // it is the held token: `done` runs when its renewal has ended
    AlreadyRenewed,  // another token is held, or none: nothing is fetched
    RateLimited,     // a report's renewal began (and succeeded or failed) less than the interval
                     // ago: nothing is fetched
};

struct ReportTaken {
    ReportVerdict verdict = ReportVerdict::AlreadyRenewed;
    std::chrono::seconds retryAfter{0};  // RateLimited: whole seconds until one may renew again
    std::chrono::seconds triedAgo{0};    // RateLimited: whole seconds since that renewal began
};

// Takes a report for `keeper`, the token compared in constant time. Reports share one
// renewal: while a report's renewal runs, a report of the same token waits for that
// one. A report's renewal begins at most once per `minInterval` (0: no bound); it logs
// a line of its own before the fetch's. `done` runs only for Renewing, as startFetch's.
ReportTaken takeReport(TokenKeeper& keeper, std::string_view reported,
                       std::chrono::seconds minInterval, FetchDone done);

// The operator's renewal: a fetch now, whatever the reports' interval, after a line of
// its own; asked again while one runs, it waits for that one.
void renewForOperator(TokenKeeper& keeper, FetchDone done);

// Applies the settings to `keeper`'s renewals, once, after the start-time fetch. With a
// refresh margin the fetch thread renews the keeper's token in the background: the
// renewal of the token held now is scheduled at once, and with none held a fetch after
// the back-off of one failure (the start's), until one brings a token.
void configureRenewals(TokenKeeper& keeper, const RenewalSettings& settings);

// `keeper` goes away: the fetch thread no longer renews it in the background.
void forgetRenewals(TokenKeeper& keeper);

// Fetches whose transfer has been asked for and has not ended: in all, and the keeper's.
std::size_t renewalsInFlight();
std::size_t renewalsInFlight(const TokenKeeper& keeper);

// The pause before background attempt `failures` + 1 after that many failures in a
// row: 1 s doubling up to 5 min, of which `jitter` (0 to 1) takes off up to a half.
std::chrono::milliseconds backoffDelay(int failures, double jitter);

}  // namespace murla
