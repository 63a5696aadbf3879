// The fetch thread and what rides on it. One long-lived thread runs every token fetch
// as a transfer of its own in one libcurl multi handle, sleeping in curl_multi_poll
// until a transfer moves, a fetch is asked for (curl_multi_wakeup) or the background
// refresh falls due. Askers never wait here: they queue a renewal and are called back
// when it has ended. Whatever cannot be had (the thread, memory, a descriptor) fails
// that one fetch with its error line; it never ends the process.

#include "token/renewal.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "logging/logging.h"
#include "system/write_all.h"
#include "text/result.h"
#include "token/fetch.h"
#include "token/instant.h"
#include "token/token_keeper.h"
#include "token/token_record.h"

namespace murla {

// One fetch and who waits for it; named by its keeper's RenewalState while it can be
// joined.
struct Renewal {
    TokenKeeper* keeper = nullptr;  // whose credentials it fetches with, and who holds the token
    FetchCause cause = FetchCause::Request;
    std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now();
    std::vector<FetchDone> waiters;  // under the engine's mutex
    ExchangeHandle exchange;         // the fetch thread's, while the transfer runs
    std::string failure;             // for the outcome: what went wrong, if anything
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIdlePollMs = 1000;
constexpr auto kFirstBackoff = std::chrono::milliseconds(1000);
constexpr auto kLongestBackoff = std::chrono::milliseconds(300'000);
constexpr std::string_view kOutOfMemory = "out of memory";

struct Engine {
    std::mutex mutex;
    // Under the mutex, with every keeper's RenewalState:
    std::vector<std::unique_ptr<Renewal>> queued;
    std::vector<TokenKeeper*> background;  // the keepers with a refresh margin
    bool threadStarted = false;
    CURLM* multi = nullptr;                           // made once and never freed, like the thread
    std::minstd_rand random{std::random_device{}()};  // the back-off's jitter

    std::atomic<std::size_t> inFlight{0};
    // The fetch thread's own: the transfers in the multi handle.
    std::unordered_map<CURL*, std::unique_ptr<Renewal>> running;
};

// Never destroyed: the fetch thread runs until the process ends.
Engine& engine() {
    static Engine* const made = new Engine;
    return *made;
}

Instant minus(Instant at, std::chrono::seconds margin) {
    at.unixSeconds -= margin.count();
    return at;
}

Instant plus(Instant at, std::chrono::milliseconds pause) {
    at.unixSeconds += pause.count() / 1000;
    at.nanos += static_cast<std::int32_t>(pause.count() % 1000) * 1'000'000;
    if (at.nanos >= 1'000'000'000) {
        at.nanos -= 1'000'000'000;
        ++at.unixSeconds;
    }
    return at;
}

std::int64_t millisecondsUntil(Instant later, Instant earlier) {
    return (later.unixSeconds - earlier.unixSeconds) * 1000 +
           (later.nanos - earlier.nanos) / 1'000'000;
}

void endRenewal(Engine& e, Renewal& renewal, FetchResult result);
void runFetchThread(Engine& e);

// With the mutex held.
Result<void> ensureFetchThread(Engine& e) {
    if (e.threadStarted) return {};
    if (e.multi == nullptr) {
        if (!initCurl()) {
            return Failure{curl_easy_strerror(CURLE_FAILED_INIT)};
        }
        e.multi = curl_multi_init();
        if (e.multi == nullptr) {
            return Failure{std::string(kOutOfMemory)};
        }
    }
    try {
        std::thread(runFetchThread, std::ref(e)).detach();
    } catch (const std::system_error& error) {
        return Failure{"cannot start the fetch thread: " + describeError(error.code().value())};
    }
    e.threadStarted = true;
    return {};
}

// With the mutex held: counts the renewal in flight and makes sure of the fetch thread;
// with `joinable` given, names the renewal there from now on, so that askers who come
// while its lines are written join it. Gives the reason it cannot run, or "".
std::string admitLocked(Engine& e, Renewal& renewal, Renewal** joinable) {
    ++e.inFlight;
    ++renewal.keeper->renewals.inFlight;
    if (const Result<void> started = ensureFetchThread(e); !started) {
        return started.failure().text;
    }
    if (joinable != nullptr) *joinable = &renewal;
    return {};
}

// After admitLocked, without the lock, since writing a line may wait on the log's
// reader: the lines that open the fetch (`opening`, when given, then the fetch's own),
// before the fetch thread sees the renewal, so that they precede every line of the
// fetch; then the renewal is queued, or fails here.
void queueAdmitted(Engine& e, std::unique_ptr<Renewal> renewal, std::string failure,
                   std::string_view opening = {}) {
    try {
        if (!opening.empty()) {
            logging::info(aboutOf(*renewal->keeper), opening);
        }
        logFetchStart(*renewal->keeper);
    } catch (...) {
        // A line lost to a lack of memory: the renewal goes on, joinable as it is.
    }
    if (failure.empty()) {
        const std::lock_guard lock(e.mutex);
        try {
            e.queued.push_back(std::move(renewal));
        } catch (const std::bad_alloc&) {
            failure = std::string(kOutOfMemory);
        }
    }
    if (!renewal) {
        curl_multi_wakeup(e.multi);
        return;
    }
    logRequestFailure(*renewal->keeper, failure);
    renewal->failure = failure;
    endRenewal(e, *renewal, FetchResult::Failed);
}

// Queues the renewal for the fetch thread, or, for a request with `share` and a
// joinable renewal running, adds its waiter to that one. A shared background renewal
// is joinable but never joins: it has nobody waiting and its end sets the schedule.
// Without a fetch thread the fetch fails here.
void submit(std::unique_ptr<Renewal> renewal, bool share) {
    Engine& e = engine();
    RenewalState& state = renewal->keeper->renewals;
    std::string failure;
    {
        const std::lock_guard lock(e.mutex);
        if (share && state.settings.sharedRenewal && state.joinable != nullptr &&
            renewal->cause == FetchCause::Request && !renewal->waiters.empty()) {
            try {
                state.joinable->waiters.push_back(std::move(renewal->waiters.front()));
                return;
            } catch (const std::bad_alloc&) {
                // Not joined: a fetch of its own, which fails the same way.
            }
        }
        const bool joinable = share && state.settings.sharedRenewal;
        failure = admitLocked(e, *renewal, joinable ? &state.joinable : nullptr);
    }
    queueAdmitted(e, std::move(renewal), std::move(failure));
}

// Equal tokens take as long to compare as unequal ones of the same length: the time
// tells nothing of how much of a guess was right.
bool sameInConstantTime(std::string_view a, std::string_view b) {
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    const std::size_t length = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < length; ++i) {
        const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        difference |= static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}

std::unique_ptr<Renewal> makeRenewal(TokenKeeper& keeper, FetchCause cause, FetchDone done) {
    auto renewal = std::make_unique<Renewal>();
    renewal->keeper = &keeper;
    renewal->cause = cause;
    if (done) renewal->waiters.push_back(std::move(done));
    return renewal;
}

// With the mutex held: where a keeper's background renewal goes next after one has
// ended.
void scheduleAfterBackground(Engine& e, RenewalState& state, FetchResult result) {
    state.backgroundRunning = false;
    const Instant current = now();
    if (state.refreshAt && *state.refreshAt > current) {
        // A token came in whose renewal lies ahead: its schedule stands.
        if (result == FetchResult::Ok) state.backgroundFailures = 0;
        return;
    }
    // Failed, or what came in is due again at once (a lifetime shorter than the
    // margin): either way, not again straight away.
    const double jitter = std::uniform_real_distribution<double>(0.0, 1.0)(e.random);
    const auto pause = backoffDelay(state.backgroundFailures, jitter);
    if (state.backgroundFailures < 64) ++state.backgroundFailures;
    state.refreshAt = plus(current, pause);
}

void endRenewal(Engine& e, Renewal& renewal, FetchResult result) {
    const FetchOutcome outcome{result, renewal.cause, Clock::now() - renewal.asked,
                               std::move(renewal.failure)};
    std::vector<FetchDone> waiters;
    {
        const std::lock_guard lock(e.mutex);
        RenewalState& state = renewal.keeper->renewals;
        if (state.joinable == &renewal) state.joinable = nullptr;
        if (state.reported == &renewal) state.reported = nullptr;
        if (state.forced == &renewal) state.forced = nullptr;
        --state.inFlight;
        waiters.swap(renewal.waiters);
        if (renewal.cause == FetchCause::Background) scheduleAfterBackground(e, state, result);
    }
    noteFetchEnded(*renewal.keeper, outcome);
    // Only now: once none is in flight, nothing here touches its keeper again.
    --e.inFlight;
    for (FetchDone& done : waiters) {
        try {
            done(outcome);
        } catch (...) {
            // A waiter that cannot be told (no memory to queue its resumption) must not
            // keep the others from being told.
        }
    }
}

void failBeforeTransfer(Engine& e, Renewal& renewal, std::string_view cause) {
    try {
        logRequestFailure(*renewal.keeper, cause);
        renewal.failure = cause;
    } catch (...) {
    }
    endRenewal(e, renewal, FetchResult::Failed);
}

void beginTransfer(Engine& e, std::unique_ptr<Renewal>& renewal) {
    Result<ExchangeHandle> prepared = prepareExchange(*renewal->keeper);
    if (!prepared) {
        failBeforeTransfer(e, *renewal, prepared.failure().text);
        return;
    }
    renewal->exchange = std::move(prepared.value());
    CURL* easy = easyOf(*renewal->exchange);
    const auto [at, inserted] = e.running.emplace(easy, std::move(renewal));
    const CURLMcode added = curl_multi_add_handle(e.multi, easy);
    if (added != CURLM_OK) {
        std::unique_ptr<Renewal> failed = std::move(at->second);
        e.running.erase(at);
        failed->exchange.reset();
        failBeforeTransfer(e, *failed, curl_multi_strerror(added));
    }
}

void beginQueued(Engine& e) {
    std::vector<std::unique_ptr<Renewal>> batch;
    {
        const std::lock_guard lock(e.mutex);
        batch.swap(e.queued);
    }
    for (std::unique_ptr<Renewal>& renewal : batch) {
        try {
            beginTransfer(e, renewal);
        } catch (...) {
            if (renewal) {
                renewal->exchange.reset();
                failBeforeTransfer(e, *renewal, kOutOfMemory);
            }
        }
    }
}

// A record became `keeper`'s held token: its background renewal falls due the refresh
// margin before the record expires.
void followHeldToken(Engine& e, TokenKeeper& keeper, const Token& held) {
    const std::lock_guard lock(e.mutex);
    RenewalState& state = keeper.renewals;
    if (state.settings.refreshBefore.count() <= 0) return;
    state.refreshAt = minus(held.ExpiresTime, state.settings.refreshBefore);
    if (*state.refreshAt > now()) state.backgroundFailures = 0;
    if (e.threadStarted) curl_multi_wakeup(e.multi);
}

void finishEnded(Engine& e) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(e.multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(e.multi, easy);
        auto node = e.running.extract(easy);
        if (node.empty()) continue;
        Renewal& renewal = *node.mapped();
        FetchResult result = FetchResult::Failed;
        try {
            ExchangeEnd ended = finishExchange(*renewal.keeper, *renewal.exchange, code);
            result = ended.outcome.result;
            renewal.failure = std::move(ended.outcome.failure);
            if (ended.held) followHeldToken(e, *renewal.keeper, ended.held->record);
        } catch (...) {
            try {
                logRequestFailure(*renewal.keeper, kOutOfMemory);
                renewal.failure = kOutOfMemory;
            } catch (...) {
            }
        }
        renewal.exchange.reset();
        endRenewal(e, renewal, result);
    }
}

// With the mutex held: the keepers whose background renewal is due, now marked running.
std::vector<TokenKeeper*> takeDueRefreshes(Engine& e) {
    std::vector<TokenKeeper*> due;
    due.reserve(e.background.size());
    const Instant current = now();
    for (TokenKeeper* keeper : e.background) {
        RenewalState& state = keeper->renewals;
        if (state.backgroundRunning || !state.refreshAt || current < *state.refreshAt) continue;
        state.backgroundRunning = true;
        state.refreshAt.reset();
        due.push_back(keeper);
    }
    return due;
}

void startDueRefreshes(Engine& e) {
    std::vector<TokenKeeper*> due;
    try {
        const std::lock_guard lock(e.mutex);
        due = takeDueRefreshes(e);
    } catch (const std::bad_alloc&) {
        return;  // none was marked: the next turn tries again
    }
    for (TokenKeeper* keeper : due) {
        try {
            logging::info(aboutOf(*keeper),
                          keeper->token.load()
                              ? "Renewing the token in the background before it expires"
                              : "Fetching a token in the background, as none is held");
            submit(makeRenewal(*keeper, FetchCause::Background, nullptr), true);
        } catch (const std::bad_alloc&) {
            const std::lock_guard lock(e.mutex);
            scheduleAfterBackground(e, keeper->renewals, FetchResult::Failed);
        }
    }
}

int pollTimeoutMs(Engine& e) {
    const std::lock_guard lock(e.mutex);
    const Instant current = now();
    std::int64_t timeout = kIdlePollMs;
    for (const TokenKeeper* keeper : e.background) {
        const RenewalState& state = keeper->renewals;
        if (state.backgroundRunning || !state.refreshAt) continue;
        const std::int64_t until = millisecondsUntil(*state.refreshAt, current) + 1;
        timeout = std::clamp<std::int64_t>(until, 0, timeout);
    }
    return static_cast<int>(timeout);
}

void runFetchThread(Engine& e) {
    for (;;) {
        beginQueued(e);
        int running = 0;
        curl_multi_perform(e.multi, &running);
        finishEnded(e);
        startDueRefreshes(e);
        // A wake-up that came after beginQueued leaves curl_multi_poll at once.
        if (curl_multi_poll(e.multi, nullptr, 0, pollTimeoutMs(e), nullptr) != CURLM_OK) {
            // Out of memory or descriptors for the wait itself: no spinning meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

}  // namespace

void startFetch(TokenKeeper& keeper, FetchCause cause, FetchDone done) {
    submit(makeRenewal(keeper, cause, std::move(done)), false);
}

void renewExpiredToken(TokenKeeper& keeper, FetchDone done) {
    submit(makeRenewal(keeper, FetchCause::Request, std::move(done)), true);
}

void fetchToken(TokenKeeper& keeper) {
    std::promise<void> ended;
    std::future<void> done = ended.get_future();
    startFetch(keeper, FetchCause::Start, [&ended](const FetchOutcome&) { ended.set_value(); });
    done.wait();
}

void fetchTokens(const std::vector<TokenKeeper*>& keepers) {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t left = keepers.size();
    for (TokenKeeper* keeper : keepers) {
        startFetch(*keeper, FetchCause::Start, [&](const FetchOutcome&) {
            const std::lock_guard lock(mutex);
            if (--left == 0) ended.notify_all();
        });
    }
    std::unique_lock lock(mutex);
    ended.wait(lock, [&left] { return left == 0; });
}

void renewForOperator(TokenKeeper& keeper, FetchDone done) {
    Engine& e = engine();
    RenewalState& state = keeper.renewals;
    std::unique_ptr<Renewal> renewal;
    std::string failure;
    {
        const std::lock_guard lock(e.mutex);
        if (state.forced != nullptr) {
            state.forced->waiters.push_back(std::move(done));
            return;
        }
        renewal = makeRenewal(keeper, FetchCause::Operator, std::move(done));
        failure = admitLocked(e, *renewal, &state.forced);
    }
    queueAdmitted(e, std::move(renewal), std::move(failure),
                  "Renewing the token as the admin port asks");
}

ReportTaken takeReport(TokenKeeper& keeper, std::string_view reported,
                       std::chrono::seconds minInterval, FetchDone done) {
    Engine& e = engine();
    RenewalState& state = keeper.renewals;
    std::unique_ptr<Renewal> renewal;
    std::string failure;
    {
        const std::lock_guard lock(e.mutex);
        // Under the lock that ends a renewal: a fetch holds its new token before its
        // renewal stops being joinable, so a report either sees the new token or joins.
        const std::shared_ptr<const HeldToken> held = keeper.token.load();
        if (!held || !sameInConstantTime(held->record.AccessToken, reported)) return {};
        if (state.reported != nullptr) {
            state.reported->waiters.push_back(std::move(done));
            return {ReportVerdict::Renewing};
        }
        const auto current = Clock::now();
        if (state.reportRenewedAt && current - *state.reportRenewedAt < minInterval) {
            const auto left = minInterval - (current - *state.reportRenewedAt);
            const auto seconds = std::chrono::ceil<std::chrono::seconds>(left);
            return {ReportVerdict::RateLimited, std::max(seconds, std::chrono::seconds(1)),
                    std::chrono::floor<std::chrono::seconds>(current - *state.reportRenewedAt)};
        }
        renewal = makeRenewal(keeper, FetchCause::Report, std::move(done));
        state.reportRenewedAt = current;
        failure = admitLocked(e, *renewal, &state.reported);
    }
    queueAdmitted(e, std::move(renewal), std::move(failure),
                  "A client reports the token as refused; renewing it");
    return {ReportVerdict::Renewing};
}

void configureRenewals(TokenKeeper& keeper, const RenewalSettings& settings) {
    Engine& e = engine();
    std::string failure;
    {
        const std::lock_guard lock(e.mutex);
        RenewalState& state = keeper.renewals;
        state.settings = settings;
        std::erase(e.background, &keeper);
        if (settings.refreshBefore.count() <= 0) return;
        e.background.push_back(&keeper);
        if (const auto held = keeper.token.load()) {
            state.refreshAt = minus(held->record.ExpiresTime, settings.refreshBefore);
        } else if (!state.backgroundRunning) {
            // None held: the start's fetch has just failed, so the next one waits as
            // after any failure, and the back-off goes on until one brings a token.
            scheduleAfterBackground(e, state, FetchResult::Failed);
        }
        const Result<void> started = ensureFetchThread(e);
        if (started) {
            curl_multi_wakeup(e.multi);
            return;
        }
        failure = started.failure().text;
    }
    // The next fetch that is asked for tries again to start the thread.
    logging::error(aboutOf(keeper),
                   "The background renewal waits for the fetch thread: " + failure);
}

std::size_t renewalsInFlight() {
    return engine().inFlight.load();
}

std::size_t renewalsInFlight(const TokenKeeper& keeper) {
    Engine& e = engine();
    const std::lock_guard lock(e.mutex);
    return keeper.renewals.inFlight;
}

std::chrono::milliseconds backoffDelay(int failures, double jitter) {
    auto pause = kFirstBackoff;
    for (int i = 0; i < failures && pause < kLongestBackoff; ++i)
        pause *= 2;
    pause = std::min(pause, kLongestBackoff);
    jitter = std::clamp(jitter, 0.0, 1.0);
    return pause - std::chrono::milliseconds(static_cast<std::int64_t>(
                       static_cast<double>(pause.count()) * jitter / 2.0));
}

void forgetRenewals(TokenKeeper& keeper) {
    Engine& e = engine();
    const std::lock_guard lock(e.mutex);
    std::erase(e.background, &keeper);
}

}  // namespace murla
