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

#include "token/instant.h"
#include "token/token_record.h"

namespace murla {

struct TokenKeeper;  // token/token_keeper.h

enum class FetchResult : std::uint8_t {
    Ok,        // accepted ("200 OK", decoded) and stored
    Rejected,  // the token service answered with another status
    Failed,    // transport, timeout, resource, or an accepted answer that did not decode
};

// Who asked for the fetch: the start, a request that found the token expired, the
// background renewal, a client that reports the token as refused, the operator.
enum class FetchCause : std::uint8_t { Start, Request, Background, Report, Operator };

struct FetchOutcome {
    FetchResult result = FetchResult::Failed;
    FetchCause cause = FetchCause::Request;
    std::chrono::nanoseconds duration{};  // from the request for the fetch to its end
    std::string failure;  // what went wrong, as its error line says, the secret masked; "" for Ok
};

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

// Fetches for every keeper side by side, each as fetchToken, and returns once each
// has ended.
void fetchTokens(const std::vector<TokenKeeper*>& keepers);

// What a client's report that the provider refused `reported` (the token it was given)
// comes to.
enum class ReportVerdict : std::uint8_t {
    Renewing,        // it is the held token: `done` runs when its renewal has ended
    AlreadyRenewed,  // another token is held, or none: nothing is fetched
    RateLimited,     // a report's renewal began less than the interval ago: nothing is fetched
};

struct ReportTaken {
    ReportVerdict verdict = ReportVerdict::AlreadyRenewed;
    std::chrono::seconds retryAfter{0};  // RateLimited: whole seconds until one may renew again
};

// Takes a report for `keeper`, the token compared in constant time. Reports share one
// renewal: while a report's renewal runs, a report of the same token waits for that
// one. A report's renewal begins at most once per `minInterval` (0: no bound); it logs
// a line of its own before the fetch's. `done` runs only for Renewing, as startFetch's.
ReportTaken renewReportedToken(TokenKeeper& keeper, std::string_view reported,
                               std::chrono::seconds minInterval, FetchDone done);

// The renewals' settings, read once at start.
// The operator's renewal: a fetch now, whatever the reports' interval, after a line of
// its own; asked again while one runs, it waits for that one.
void renewForOperator(TokenKeeper& keeper, FetchDone done);

struct RenewalSettings {
    // MURLA_REFRESH_BEFORE, whole seconds: 0 renews nothing in the background.
    std::chrono::seconds refreshBefore{0};
    bool sharedRenewal = false;  // MURLA_SHARED_RENEWAL ("1")
};

struct Renewal;

// A keeper's renewals (its member `renewals`), under the fetch thread's lock in
// token/renewal.cpp: each keeper has its own, so a second keeper shares none of it.
struct RenewalState {
    RenewalSettings settings{};
    Renewal* joinable = nullptr;         // with shared renewal: the one its requests join
    std::optional<Instant> refreshAt{};  // the background renewal's next time, wall clock
    int backgroundFailures = 0;          // in a row
    bool backgroundRunning = false;
    Renewal* reported = nullptr;  // the renewal that reports join, while it runs
    Renewal* forced = nullptr;    // the operator's, which the operator's next asks join
    std::optional<std::chrono::steady_clock::time_point> reportRenewedAt{};  // its start
    std::size_t inFlight = 0;  // this keeper's fetches whose transfer has not ended
};

// Applies the settings to `keeper`'s renewals, once, after the start-time fetch. With a
// refresh margin the fetch thread renews the keeper's token in the background: the
// renewal of the token held now is scheduled at once, and with none held a fetch after
// the back-off of one failure (the start's), until one brings a token.
void configureRenewals(TokenKeeper& keeper, const RenewalSettings& settings);

// A record became `keeper`'s held token: its background renewal falls due the refresh
// margin before the record expires.
void followHeldToken(TokenKeeper& keeper, const Token& held);

// `keeper` goes away: the fetch thread no longer renews it in the background.
void forgetRenewals(TokenKeeper& keeper);

// Fetches whose transfer has been asked for and has not ended: in all, and the keeper's.
std::size_t renewalsInFlight();
std::size_t renewalsInFlight(const TokenKeeper& keeper);

// The pause before background attempt `failures` + 1 after that many failures in a
// row: 1 s doubling up to 5 min, of which `jitter` (0 to 1) takes off up to a half.
std::chrono::milliseconds backoffDelay(int failures, double jitter);

// Told of what happens to the held token; each hook may be empty. A keeper's own (see
// token/token_keeper.h).
struct TokenObserver {
    // Every fetch that ended, on the thread that runs `done` (see FetchDone), before it.
    std::function<void(const FetchOutcome&)> fetchEnded;
    // A token file that could not be written, on the thread that wrote it.
    std::function<void()> writeFailed;
    // Every record that became the held token: loadToken's on its caller's thread, a
    // fetch's on the fetch thread, in the order in which they were held.
    std::function<void(const Token&)> tokenHeld;
};

}  // namespace murla
