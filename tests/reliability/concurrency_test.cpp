// Request tasks share the held token, the token file and the logger. These tests run
// those operations from many threads at once (fetches against the fake OAuth service,
// in-process) and check that nobody ever sees a torn record, file or line. They are
// the ThreadSanitizer run's subject.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_oauth.h"
#include "http_client.h"
#include "logging/logging.h"
#include "logging/standard_logger.h"
#include "murla_run.h"
#include "notify_socket.h"
#include "plain_log.h"
#include "process.h"
#include "server/http/router.h"
#include "server/http/server.h"
#include "server/net/listen.h"
#include "server/net/listener.h"
#include "server/serving/serve.h"
#include "service/endpoints.h"
#include "token/fetch.h"
#include "token/instant.h"
#include "token/renewal.h"
#include "token/token_json.h"
#include "token/token_keeper.h"
#include "token/token_record.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;

constexpr int kFetchThreads = 6;
constexpr int kFetchesPerThread = 5;
constexpr int kReaderThreads = 3;
constexpr std::int64_t kLifetimeBase = 1000;

// Token i of the script is "tok-i" with refresh token "ref-i" and lifetime 1000 + i,
// so every field of a record tells which answer it came from.
FakeAnswer scriptedAnswer(int i) {
    return tokenAnswer("tok-" + std::to_string(i), kLifetimeBase + i, "ref-" + std::to_string(i));
}

// A record as the token file would hold it, for a token held before any fetch.
Token scriptedAnswerRecord() {
    Token record;
    record.AccessToken = "tok-held";
    record.RefreshToken = "ref-held";
    return record;
}

// Whether `record` is whole: all of its fields belong to one scripted answer and its
// expiry is its receipt time moved by its lifetime.
::testing::AssertionResult isWholeRecord(const Token& record) {
    const std::int64_t i = record.ExpiresIn - kLifetimeBase;
    if (record.AccessToken != "tok-" + std::to_string(i) ||
        record.RefreshToken != "ref-" + std::to_string(i)) {
        return ::testing::AssertionFailure()
               << "fields of different answers: " << record.AccessToken << " / "
               << record.RefreshToken << " / " << record.ExpiresIn;
    }
    if (record.ExpiresTime.unixSeconds != record.BaseTime.unixSeconds + record.ExpiresIn ||
        record.ExpiresTime.nanos != record.BaseTime.nanos) {
        return ::testing::AssertionFailure() << "expiry does not follow from receipt time";
    }
    return ::testing::AssertionSuccess();
}

class ConcurrentRenewals : public ::testing::Test {
  protected:
    void SetUp() override {
        previousDir_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path);
        keeper_.fetch = {.proxy = fake_.proxyUrl(), .certFile = fake_.caFile()};
        keeper_.clientId = "concurrent-id";
        keeper_.clientSecret = "concurrent-secret";
    }
    void TearDown() override {
        // A renewal that a failed test left running must not outlive the keeper.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (renewalsInFlight() > 0 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::filesystem::current_path(previousDir_);
    }

    // Queues the script's first `count` answers, each held back until the flag is set.
    std::shared_ptr<std::atomic<bool>> enqueueHeldAnswers(std::size_t count) {
        auto release = std::make_shared<std::atomic<bool>>(false);
        for (std::size_t i = 0; i < count; ++i) {
            FakeAnswer answer = scriptedAnswer(static_cast<int>(i));
            answer.release = release;
            fake_.enqueue(answer);
        }
        return release;
    }

    TempDir dir_ = makeTempDir();
    std::filesystem::path previousDir_;
    FakeOAuth fake_;
    TokenKeeper keeper_;
};

TEST_F(ConcurrentRenewals, ReadersSeeWholeRecordsInMemoryAndOnDisk) {
    constexpr int kFetches = kFetchThreads * kFetchesPerThread;
    for (int i = 0; i < kFetches; ++i)
        fake_.enqueue(scriptedAnswer(i));

    std::atomic<int> fetchersLeft{kFetchThreads};
    std::atomic<long> heldReads{0};
    std::atomic<long> fileReads{0};
    std::atomic<int> tornRecords{0};
    std::atomic<int> tornFiles{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kFetchThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kFetchesPerThread; ++i)
                fetchToken(keeper_);
            --fetchersLeft;
        });
    }
    for (int t = 0; t < kReaderThreads; ++t) {
        threads.emplace_back([&] {
            while (fetchersLeft.load() > 0) {
                const std::shared_ptr<const Token> held = heldRecord(keeper_);
                if (!held) continue;
                ++heldReads;
                if (!isWholeRecord(*held)) ++tornRecords;
            }
        });
    }
    threads.emplace_back([&] {
        while (fetchersLeft.load() > 0) {
            const auto content = readFile("token.json");
            if (!content) continue;
            ++fileReads;
            Token record;
            if (!decodeToken(*content, record) || !isWholeRecord(record)) ++tornFiles;
        }
    });
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(tornRecords.load(), 0);
    EXPECT_EQ(tornFiles.load(), 0);
    EXPECT_EQ(fake_.requests().size(), static_cast<std::size_t>(kFetches));

    // Each ends with one of the fetched records, not necessarily the same one.
    const std::shared_ptr<const Token> held = heldRecord(keeper_);
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(isWholeRecord(*held));
    const auto content = readFile("token.json");
    ASSERT_TRUE(content.has_value());
    Token stored;
    EXPECT_TRUE(decodeToken(*content, stored).ok());
    EXPECT_TRUE(isWholeRecord(stored));

    // Nothing but the token file is left behind by the replacing writes.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"token.json"});
    std::cout << "held-token reads " << heldReads.load() << ", file reads " << fileReads.load()
              << " during " << kFetches << " concurrent renewals\n";
}

// Collects the callbacks of fetches that end on the fetch thread.
class Outcomes {
  public:
    FetchDone callback() {
        return [this](const FetchOutcome& outcome) {
            const std::lock_guard lock(mutex_);
            seen_.push_back(outcome);
            changed_.notify_all();
        };
    }
    // Waits (a hang guard, not a measurement) until `count` have arrived.
    std::vector<FetchOutcome> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 60s, [&] { return seen_.size() >= count; });
        return seen_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<FetchOutcome> seen_;
};

std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

bool waitForRequests(const FakeOAuth& fake, std::size_t count) {
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (fake.requests().size() < count) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::optional<Token> storedToken() {
    const auto content = readFile("token.json");
    if (!content) return std::nullopt;
    Token record;
    if (!decodeToken(*content, record)) return std::nullopt;
    return record;
}

// All renewals are in flight at once, on the one fetch thread: every answer is held
// back until every request has reached the provider, which renewals that waited for
// one another (or a thread each, queued behind a limit) could never do.
TEST_F(ConcurrentRenewals, ManyRenewalsRunAtOnceWithoutAThreadEach) {
    constexpr int kRenewals = 40;
    const auto release = enqueueHeldAnswers(kRenewals);
    const std::size_t threadsBefore = threadCount();
    Outcomes outcomes;
    for (int i = 0; i < kRenewals; ++i)
        startFetch(keeper_, FetchCause::Request, outcomes.callback());
    ASSERT_TRUE(waitForRequests(fake_, kRenewals));
    EXPECT_EQ(renewalsInFlight(), static_cast<std::size_t>(kRenewals));
    // At most the fetch thread itself is new.
    EXPECT_LE(threadCount(), threadsBefore + 1);
    release->store(true);

    const auto ended = outcomes.waitFor(kRenewals);
    ASSERT_EQ(ended.size(), static_cast<std::size_t>(kRenewals));
    for (const FetchOutcome& outcome : ended) {
        EXPECT_EQ(outcome.result, FetchResult::Ok);
        EXPECT_EQ(outcome.cause, FetchCause::Request);
        EXPECT_GT(outcome.duration.count(), 0);
    }
    EXPECT_EQ(renewalsInFlight(), 0u);
    const auto held = heldRecord(keeper_);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(storedToken(), *held);
}

// Reports of the held token from many threads share one renewal; once it has ended,
// a report of the old token fetches nothing, and one of the new token within the
// interval is refused with the time left. The operator's asks share theirs likewise.
TEST_F(ConcurrentRenewals, ReportsAndTheOperatorsAsksShareTheirRenewal) {
    constexpr int kReports = 20;
    keeper_.token.store(makeHeldToken(scriptedAnswerRecord()));
    const auto release = enqueueHeldAnswers(2);
    Outcomes outcomes;
    std::atomic<int> renewing{0};
    std::vector<std::thread> reporters;
    for (int i = 0; i < kReports; ++i) {
        reporters.emplace_back([&] {
            const ReportTaken taken = takeReport(keeper_, "tok-held", 600s, outcomes.callback());
            if (taken.verdict == ReportVerdict::Renewing) ++renewing;
        });
    }
    for (std::thread& reporter : reporters)
        reporter.join();
    // The renewal is held back by the provider: every report has joined it.
    EXPECT_EQ(renewing.load(), kReports);
    for (int i = 0; i < 3; ++i)
        renewForOperator(keeper_, outcomes.callback());
    ASSERT_TRUE(waitForRequests(fake_, 2));
    release->store(true);
    const auto ended = outcomes.waitFor(kReports + 3);
    ASSERT_EQ(ended.size(), static_cast<std::size_t>(kReports + 3));
    EXPECT_EQ(fake_.requests().size(), 2u);
    for (const FetchOutcome& outcome : ended)
        EXPECT_EQ(outcome.result, FetchResult::Ok);

    const std::string renewed = heldRecord(keeper_)->AccessToken;
    EXPECT_TRUE(renewed == "tok-0" || renewed == "tok-1") << renewed;
    const ReportTaken old = takeReport(keeper_, "tok-held", 600s, outcomes.callback());
    EXPECT_EQ(old.verdict, ReportVerdict::AlreadyRenewed);
    const ReportTaken limited = takeReport(keeper_, renewed, 600s, outcomes.callback());
    EXPECT_EQ(limited.verdict, ReportVerdict::RateLimited);
    EXPECT_GE(limited.retryAfter, 590s);
    EXPECT_LE(limited.retryAfter, 600s);
    // A prefix or an extension of the held token is another token.
    for (const std::string& other : {renewed.substr(0, 3), renewed + "x", std::string()}) {
        EXPECT_EQ(takeReport(keeper_, other, 0s, outcomes.callback()).verdict,
                  ReportVerdict::AlreadyRenewed)
            << other;
    }
    EXPECT_EQ(fake_.requests().size(), 2u);
}

// Renewals that end together each write the file and replace the held token; the
// last write and the last replacement must be the same record, round after round.
TEST_F(ConcurrentRenewals, FileHoldsExactlyTheHeldTokenAfterOverlappingRenewals) {
    constexpr int kRounds = 8;
    constexpr int kPerRound = 8;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kPerRound; ++i) {
            FakeAnswer answer = scriptedAnswer(round * kPerRound + i);
            answer.waitForRequests = static_cast<std::size_t>((round + 1) * kPerRound);
            fake_.enqueue(answer);
        }
        Outcomes outcomes;
        std::vector<std::thread> askers;
        for (int i = 0; i < kPerRound; ++i)
            askers.emplace_back(
                [&] { startFetch(keeper_, FetchCause::Request, outcomes.callback()); });
        for (auto& asker : askers)
            asker.join();
        ASSERT_EQ(outcomes.waitFor(kPerRound).size(), static_cast<std::size_t>(kPerRound));
        const auto held = heldRecord(keeper_);
        ASSERT_NE(held, nullptr);
        ASSERT_TRUE(isWholeRecord(*held));
        EXPECT_EQ(storedToken(), *held) << "round " << round;
    }
}

struct SharingCase {
    const char* name;
    bool shared;
    std::size_t fetchesForAll;  // what kWaiters expired-token requests cost
};

constexpr int kWaiters = 12;

void PrintTo(const SharingCase& c, std::ostream* os) {
    *os << c.name;
}

class SharedRenewal : public ConcurrentRenewals, public ::testing::WithParamInterface<SharingCase> {
  protected:
    void TearDown() override {
        configureRenewals(keeper_, {});
        ConcurrentRenewals::TearDown();
    }
};

TEST_P(SharedRenewal, WaitersShareTheRunningRenewalOnlyWhenOn) {
    const SharingCase& c = GetParam();
    configureRenewals(keeper_,
                      {.refreshBefore = std::chrono::seconds(0), .sharedRenewal = c.shared});
    const auto release = enqueueHeldAnswers(c.fetchesForAll);
    Outcomes outcomes;
    std::vector<std::thread> requests;
    for (int i = 0; i < kWaiters; ++i)
        requests.emplace_back([&] { renewExpiredToken(keeper_, outcomes.callback()); });
    for (auto& request : requests)
        request.join();
    ASSERT_TRUE(waitForRequests(fake_, c.fetchesForAll));
    release->store(true);

    const auto ended = outcomes.waitFor(kWaiters);
    ASSERT_EQ(ended.size(), static_cast<std::size_t>(kWaiters));
    for (const FetchOutcome& outcome : ended)
        EXPECT_EQ(outcome.result, FetchResult::Ok);
    EXPECT_EQ(fake_.requests().size(), c.fetchesForAll);
    ASSERT_NE(heldRecord(keeper_), nullptr);
    EXPECT_EQ(storedToken(), *heldRecord(keeper_));
}

INSTANTIATE_TEST_SUITE_P(Renewals, SharedRenewal,
                         ::testing::Values(SharingCase{"Off", false, kWaiters},
                                           SharingCase{"On", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two keepers in one process: a request on one never joins the other's renewal, each
// fetch goes with its own keeper's credentials, and its token is held by that keeper.
TEST_F(ConcurrentRenewals, KeepersShareNeitherRenewalsNorTokens) {
    TokenKeeper other;
    other.fetch = keeper_.fetch;
    other.clientId = "other-id";
    other.clientSecret = "other-secret";
    const auto release = enqueueHeldAnswers(2);
    configureRenewals(keeper_, {.refreshBefore = std::chrono::seconds(0), .sharedRenewal = true});
    Outcomes outcomes;
    renewExpiredToken(keeper_, outcomes.callback());
    ASSERT_TRUE(waitForRequests(fake_, 1));
    renewExpiredToken(other, outcomes.callback());
    const bool fetchedApart = waitForRequests(fake_, 2);
    release->store(true);
    ASSERT_EQ(outcomes.waitFor(2).size(), 2u);
    configureRenewals(keeper_, {});
    ASSERT_TRUE(fetchedApart) << "the other keeper's request joined this keeper's renewal";

    std::multiset<std::string> ids;
    for (const auto& request : fake_.requests())
        ids.insert(request.body.substr(0, request.body.find('&')));
    EXPECT_EQ(ids, (std::multiset<std::string>{"client_id=concurrent-id", "client_id=other-id"}));
    const auto mine = heldRecord(keeper_);
    const auto theirs = heldRecord(other);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(theirs, nullptr);
    EXPECT_TRUE(isWholeRecord(*mine));
    EXPECT_TRUE(isWholeRecord(*theirs));
    EXPECT_NE(mine->AccessToken, theirs->AccessToken);
}

// Configuring a second keeper (here with everything off) leaves the first one's
// renewals as they were: its requests still share one renewal, and its background
// renewal still falls due. The other's requests fetch one by one.
TEST_F(ConcurrentRenewals, KeepersShareNoRenewalSettingsOrSchedule) {
    Token held = scriptedAnswerRecord();
    held.ExpiresTime = now();
    held.ExpiresTime.unixSeconds += 3600 + 2;
    keeper_.token.store(makeHeldToken(held));
    std::mutex causesMutex;
    std::multiset<FetchCause> causes;  // of keeper_'s fetches
    addObserver(keeper_, {.fetchEnded = [&](const FetchOutcome& outcome) {
                    const std::lock_guard lock(causesMutex);
                    causes.insert(outcome.cause);
                }});
    TokenKeeper other;
    other.fetch = keeper_.fetch;
    other.clientId = "other-id";
    other.clientSecret = "other-secret";
    const auto release = enqueueHeldAnswers(4);
    configureRenewals(keeper_,
                      {.refreshBefore = std::chrono::seconds(3600), .sharedRenewal = true});
    configureRenewals(other, {});

    Outcomes outcomes;
    for (TokenKeeper* keeper : {&keeper_, &keeper_, &other, &other})
        renewExpiredToken(*keeper, outcomes.callback());
    EXPECT_EQ(renewalsInFlight(), 3u);
    const bool renewedInBackground = waitForRequests(fake_, 4);  // about 2 s later
    // Nothing after it: what it brings back is due again at once under a one-hour margin.
    configureRenewals(keeper_, {.refreshBefore = std::chrono::seconds(0), .sharedRenewal = true});
    release->store(true);
    ASSERT_EQ(outcomes.waitFor(4).size(), 4u);
    configureRenewals(keeper_, {});
    ASSERT_TRUE(renewedInBackground) << "the first keeper's background renewal never came";
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (renewalsInFlight() > 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(5ms);

    std::multiset<std::string> ids;
    for (const auto& request : fake_.requests())
        ids.insert(request.body.substr(0, request.body.find('&')));
    EXPECT_EQ(ids, (std::multiset<std::string>{"client_id=concurrent-id", "client_id=concurrent-id",
                                               "client_id=other-id", "client_id=other-id"}));
    const std::lock_guard lock(causesMutex);
    EXPECT_EQ(causes, (std::multiset<FetchCause>{FetchCause::Request, FetchCause::Background}));
}

// The background renewal falls due while a request's renewal is running: with shared
// renewal on it is a fetch of its own (it has nobody waiting to join with), and the
// request's renewal ends as it would have.
TEST_F(ConcurrentRenewals, BackgroundRenewalDueDuringASharedOneFetchesOnItsOwn) {
    Token held = scriptedAnswerRecord();
    held.ExpiresTime = now();
    held.ExpiresTime.unixSeconds += 3600 + 2;
    keeper_.token.store(makeHeldToken(held));
    const auto release = enqueueHeldAnswers(2);
    Outcomes outcomes;
    configureRenewals(keeper_, {.refreshBefore = std::chrono::seconds(0), .sharedRenewal = true});
    renewExpiredToken(keeper_,
                      outcomes.callback());  // the joinable one, before the schedule exists
    configureRenewals(keeper_,
                      {.refreshBefore = std::chrono::seconds(3600), .sharedRenewal = true});
    ASSERT_TRUE(waitForRequests(fake_, 2));  // the background one, about 2 s later
    // No schedule after this one: a token the two bring back is due again at once under
    // a one-hour margin, and a third fetch would race the count below.
    configureRenewals(keeper_, {.refreshBefore = std::chrono::seconds(0), .sharedRenewal = true});
    release->store(true);
    const auto ended = outcomes.waitFor(1);
    configureRenewals(keeper_, {});
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].result, FetchResult::Ok);
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (renewalsInFlight() > 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(renewalsInFlight(), 0u);
    EXPECT_EQ(fake_.requests().size(), 2u);
}

// GET /api/token answers with the view encoded once as its token became held, behind
// the head its io thread last made: while renewals replace the held token again and
// again, clients on kept connections (over several io threads) must never get a token
// older than the one held when they asked, an expiry of another token, or a
// Content-Length of another body (the body grows by a byte at tok-10).
TEST_F(ConcurrentRenewals, AnswersAfterARenewalCarryTheNewToken) {
    constexpr int kRenewals = 30;
    constexpr int kClients = 4;
    for (int i = 0; i < kRenewals; ++i)
        fake_.enqueue(scriptedAnswer(i));
    fetchToken(keeper_);  // tok-0
    ASSERT_NE(heldRecord(keeper_), nullptr);

    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    Server server = createServer({.out = devNull, .err = devNull});
    addRoute(server, "GET", "/api/token", fetchTokenHandlerOf(keeper_), "fetchTokenHandler");
    Listener listener = listen("127.0.0.1:0");
    ASSERT_TRUE(listener.state) << listener.failure;
    ServingState state;
    std::thread serving([&] { serveListener(server, listener, state); });

    std::atomic<int> heldIndex{0};  // stored once tok-i is held: it only grows
    std::atomic<bool> renewing{true};
    std::atomic<long> answers{0};
    std::atomic<int> stale{0};
    std::atomic<int> malformed{0};
    std::atomic<int> failed{0};
    std::mutex seenMutex;
    std::set<std::pair<std::string, long long>> seen;  // (token, expiry) as answered
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            Connection connection = connectLoopback(listener.port);
            while (renewing.load()) {
                const int floor = heldIndex.load();
                const auto answer = get(connection, "/api/token", 30s);
                if (!answer || answer->status != 200) {
                    ++failed;
                    return;
                }
                const auto viewed = parseViewToken(answer->body);
                if (!viewed || !viewed->token.starts_with("tok-")) {
                    ++malformed;
                    continue;
                }
                if (std::stoi(viewed->token.substr(4)) < floor) ++stale;
                {
                    const std::lock_guard lock(seenMutex);
                    seen.insert({viewed->token, viewed->expiresTime});
                }
                ++answers;
            }
        });
    }
    std::map<std::string, long long> expiryOf;  // each held token's expiry
    expiryOf[heldRecord(keeper_)->AccessToken] = heldRecord(keeper_)->ExpiresTime.unixSeconds;
    for (int i = 1; i < kRenewals; ++i) {
        // Some answers of the token held now before the next renewal (a hang guard).
        const long before = answers.load();
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        while (answers.load() < before + 2 * kClients && failed.load() == 0 &&
               std::chrono::steady_clock::now() < giveUp)
            std::this_thread::yield();
        fetchToken(keeper_);
        const auto record = heldRecord(keeper_);
        ASSERT_EQ(record->AccessToken, "tok-" + std::to_string(i));
        expiryOf[record->AccessToken] = record->ExpiresTime.unixSeconds;
        heldIndex.store(i);
    }
    renewing.store(false);
    for (auto& client : clients)
        client.join();
    stopServing(state);
    serving.join();
    ::close(devNull);

    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(malformed.load(), 0);
    EXPECT_EQ(stale.load(), 0);
    EXPECT_GE(answers.load(), 2L * kClients * (kRenewals - 1));
    for (const auto& [token, expiry] : seen) {
        const auto held = expiryOf.find(token);
        ASSERT_NE(held, expiryOf.end()) << token << " was never held";
        EXPECT_EQ(expiry, held->second) << token;
    }
    std::cout << answers.load() << " answers during " << kRenewals - 1 << " renewals, "
              << seen.size() << " tokens among them\n";
}

// ---- build/murla when threads or descriptors run out ---------------------------------------

#if defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerThreads = true;  // ThreadSanitizer needs threads of its own
#else
constexpr bool kSanitizerThreads = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerProbes = true;
#else
constexpr bool kSanitizerProbes = false;
#endif

// A suppression file for UBSan's vptr check, in the test's own directory.
std::string vptrSuppressions(const std::string& dir) {
    const std::string file = dir + "/vptr.supp";
    std::ofstream(file) << "vptr_check:*\n";
    return file;
}

struct LimitCase {
    const char* name;
    int cpus;            // io threads the service wants
    const char* limit;   // prlimit's option
    bool otherUser;      // the thread limit binds root only through another user
    const char* answer;  // what every client gets: "new-token", "old-token", or "" for either
    const char* logged;  // a line the service must log, or nothing
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.name;
}

std::string tailOf(const std::string& text) {
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

class ResourceLimits : public ::testing::TestWithParam<LimitCase> {};

// An unused user id for this run, so that the thread limit counts only the service.
unsigned otherUserId() {
    return 40000 + static_cast<unsigned>(::getpid()) % 20000;
}

std::string firstCpus(int count) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (!list.empty()) list += ',';
        list += std::to_string(cpu);
        --count;
    }
    return list;
}

TEST_P(ResourceLimits, EveryClientIsAnsweredAndTheServiceLives) {
    constexpr int kClients = 150;
    const LimitCase& c = GetParam();
    if (c.otherUser && (::geteuid() != 0 || kSanitizerThreads)) {
        GTEST_SKIP() << "needs root to run as another user, and no sanitizer threads";
    }
    TempDir dir = makeTempDir();
    writeFile(dir.path + "/token.json", kExpiredTokenFile);
    FakeOAuth fake;
    // Each renewal waits a little and brings a token that has expired at once, so every
    // request renews and many renewals are under way together.
    FakeAnswer renewed = tokenAnswer("new-token", 0);
    renewed.delay = 200ms;
    fake.setFallback(renewed);

    std::string wrapper = "exec taskset -c " + firstCpus(c.cpus) + " ";
    std::string binary = "\"$MURLA\"";
    if (c.otherUser) {
        // The build tree may sit where only its owner can reach (a clone in a mode 0700
        // directory), so the other user runs a copy in its own working directory.
        const std::string copy = dir.path + "/murla";
        std::filesystem::copy_file(murlaBinary(), copy);
        std::filesystem::permissions(
            copy, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
        binary = "\"$WORK/murla\"";
        const std::string id = std::to_string(otherUserId());
        ASSERT_EQ(::chown(dir.path.c_str(), otherUserId(), otherUserId()), 0);
        ASSERT_EQ(::chown((dir.path + "/token.json").c_str(), otherUserId(), otherUserId()), 0);
        std::filesystem::permissions(
            std::filesystem::path(fake.caFile()).parent_path(),
            std::filesystem::perms::others_exec | std::filesystem::perms::others_read,
            std::filesystem::perm_options::add);
        wrapper += "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups ";
    }
    if (kSanitizerProbes && std::string_view(c.limit).starts_with("--nofile")) {
        // UBSan checks a vtable's readability through a pipe of its own; with every
        // descriptor taken that probe fails and reads as an invalid vptr.
        wrapper +=
            "env UBSAN_OPTIONS=print_stacktrace=1:suppressions=" + vptrSuppressions(dir.path) + " ";
    }
    wrapper += "prlimit " + std::string(c.limit) + " " + binary;
    MurlaRun run = startMurla(fake, dir.path, wrapper);
    ASSERT_TRUE(waitForErr(run.child, "Murla is ready to go!", 30s)) << readErr(run.child);
    ASSERT_TRUE(waitForPort(run.port, 30s));

    // The service's log lines are read as they come: a full pipe would hold up its
    // logger, and with it the renewals, until the clients gave up.
    std::atomic<bool> clientsDone{false};
    std::thread drain([&] {
        while (!clientsDone.load()) {
            readErr(run.child);
            std::this_thread::sleep_for(10ms);
        }
    });
    std::atomic<int> answered{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            const auto answer = getOnce(run.port, "/api/token", 90s);
            if (!answer || answer->status != 200) return;
            const auto viewed = parseViewToken(answer->body);
            if (!viewed) return;
            ++answered;
            if (*c.answer != '\0' && viewed->token != c.answer) ++unexpected;
        });
    }
    for (auto& client : clients)
        client.join();
    clientsDone.store(true);
    drain.join();
    EXPECT_EQ(answered.load(), kClients) << tailOf(readErr(run.child));
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_FALSE(waitExit(run.child, 100ms).has_value()) << "the service ended";
    const auto greeting = getOnce(run.port, "/", 30s);
    ASSERT_TRUE(greeting.has_value());
    EXPECT_EQ(greeting->status, 200);
    const std::string err = readErr(run.child);
    if (c.logged != nullptr) {
        EXPECT_NE(err.find(c.logged), std::string::npos) << err.substr(0, 2000);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Renewals, ResourceLimits,
    ::testing::Values(LimitCase{"NoThreadForTheFetch", 1, "--nproc=1", true, "old-token",
                                "cannot start the fetch thread"},
                      LimitCase{"NoThreadForTheSecondIoThreadNorTheFetch", 2, "--nproc=1", true,
                                "old-token", "cannot start the fetch thread"},
                      LimitCase{"OneThreadLeftForTheFetch", 1, "--nproc=2", true, "new-token",
                                nullptr},
                      LimitCase{"FewDescriptors", 2, "--nofile=48", false, "", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The orderly stop's request (the signals' thread), each loop's part of it, the
// watchdog's pings and the fetch thread's resumption, all at once under load.
TEST(OrderlyStop, StopsUnderLoadWhileTheWatchdogPings) {
    constexpr int kClients = 6;
    TempDir dir = makeTempDir();
    writeFile(dir.path + "/token.json", kExpiredTokenFile);
    FakeOAuth fake;
    fake.enqueue(providerFailure());  // the start-time fetch: the expired token stays
    auto release = std::make_shared<std::atomic<bool>>(false);
    FakeAnswer renewal = tokenAnswer("new-token", 7200);
    renewal.release = release;
    fake.enqueue(renewal);
    const NotifySocket notify(dir.path + "/notify");
    const int port = freePort();
    ProcessOptions options;
    options.env = murlaEnv(fake, port);
    options.env.insert(options.env.end(), {{"MURLA_STOP_TIMEOUT", "120"},
                                           {"NOTIFY_SOCKET", notify.path},
                                           {"WATCHDOG_USEC", "20000"}});
    options.workDir = dir.path;
    Child child = start(murlaBinary(), options);
    ASSERT_TRUE(waitForErr(child, "Murla is ready to go!", 60s)) << readErr(child);
    ASSERT_TRUE(waitForPort(port, 60s));
    ASSERT_TRUE(notify.waitFor("WATCHDOG=1", 60s));
    // A service manager reads every notification: a socket nobody reads fills after a
    // few datagrams and blocks the sender, which would stall the process, not the test.
    const std::jthread manager([&](const std::stop_token& over) {
        while (!over.stop_requested())
            notify.next(10ms);
    });

    std::atomic<bool> stopped{false};
    std::atomic<int> answered{0};
    std::thread waiting([&] {
        const auto answer = getOnce(port, "/api/token", 120s);
        if (answer && answer->status == 200) ++answered;
    });
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (fake.requests().size() < 2 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(fake.requests().size(), 2u) << "the renewal is out";
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            // Kept connections, one after another, until the stop turns them away.
            while (!stopped.load()) {
                Connection connection = connectLoopback(port);
                if (connection.fd < 0) return;
                while (get(connection, "/", 30s)) {
                }
            }
        });
    }
    std::this_thread::sleep_for(100ms);
    sendSignal(child, SIGTERM);
    EXPECT_TRUE(waitForErr(child, "Stopping:", 60s));
    stopped.store(true);
    for (auto& client : clients)
        client.join();
    release->store(true);
    waiting.join();
    EXPECT_EQ(answered.load(), 1) << "the request waiting on the renewal";
    EXPECT_EQ(waitExit(child, 120s), 0) << tailOf(readErr(child));
}

// Lines of concurrent calls never mix: each call's line arrives whole, exactly once.
TEST(ConcurrentLogging, EveryLineArrivesWholeAndOnce) {
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 150;
    TempDir dir = makeTempDir();
    const std::string path = dir.path + "/stderr";

    const int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::dup2(file, 2), 2);
    ::close(file);

    // Long messages with characters that the plain form escapes, so that a line that
    // was split or mixed cannot read back as any of the messages.
    const auto message = [](int t, int i) {
        return "thread " + std::to_string(t) + " line " + std::to_string(i) + " \"quoted\"\t" +
               std::string(static_cast<std::size_t>(500 + 37 * (i % 50)),
                           static_cast<char>('a' + t)) +
               "\n";
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLinesPerThread; ++i) {
                if (i % 2 == 0) {
                    logging::info(message(t, i));
                } else {
                    logging::error(message(t, i));
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    ASSERT_EQ(::dup2(saved, 2), 2);
    ::close(saved);

    const std::string output = readFile(path).value_or("");
    if (!output.empty() && !output.starts_with("time=\"")) {
        GTEST_SKIP() << "standard error was a terminal at set-up: lines are in the terminal form";
    }
    std::map<std::string, int> seen;
    std::size_t physicalLines = 0;
    for (std::size_t at = 0; at < output.size();) {
        const auto end = output.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
        const std::string_view line(output.data() + at, end - at);
        EXPECT_TRUE(line.starts_with("time=\"") && line.ends_with("\" ")) << line.substr(0, 80);
        at = end + 1;
        ++physicalLines;
    }
    for (const LogLine& line : parsePlainLog(output))
        ++seen[line.level + " " + line.message];
    EXPECT_EQ(physicalLines, static_cast<std::size_t>(kThreads * kLinesPerThread));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLinesPerThread; ++i) {
            const std::string key = std::string(i % 2 == 0 ? "info " : "error ") + message(t, i);
            EXPECT_EQ(seen[key], 1) << "thread " << t << " line " << i;
        }
    }
}

}  // namespace
}  // namespace murla::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    murla::logging::setUp();
    return RUN_ALL_TESTS();
}
