// The two opt-in renewal settings on a running build/murla: the background refresh
// before expiry (with its back-off after failures), and expired-token requests that
// share the renewal already running.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_oauth.h"
#include "http_client.h"
#include "murla_run.h"
#include "plain_log.h"
#include "process.h"
#include "token/token_record.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 30s;  // hang guards only
const std::string kExpiresLine = "Token expires, try to refresh one.";
const std::string kStartLine = "Start fetching token";

MurlaRun startWith(const FakeOAuth& fake, const std::string& workDir,
                   std::vector<std::pair<std::string, std::string>> extra) {
    const int port = freePort();
    ProcessOptions options;
    options.env = murlaEnv(fake, port);
    for (auto& setting : extra)
        options.env.push_back(std::move(setting));
    options.workDir = workDir;
    return MurlaRun{port, start(murlaBinary(), options)};
}

std::size_t countLines(const std::string& err, const std::string& message) {
    std::size_t count = 0;
    for (const LogLine& line : parsePlainLog(err)) {
        if (line.message == message) ++count;
    }
    return count;
}

// A stored token that expires `seconds` from now.
std::string tokenFileExpiringIn(int seconds) {
    const std::time_t at = std::time(nullptr) + seconds;
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&at));
    return R"({"access_token":"stored-token","expires_in":3600,"refresh_token":"r",)"
           R"("BaseTime":"2020-01-01T00:00:00Z","ExpiresTime":")" +
           std::string(text) + R"("})";
}

struct RefreshCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
};

void PrintTo(const RefreshCase& c, std::ostream* os) {
    *os << c.name;
}

class RefreshBefore : public ::testing::TestWithParam<RefreshCase> {};

// Tokens live 3 s and are renewed 2 s before they expire: over a run of several
// lifetimes, no request may find the token expired, and each background renewal is
// announced before the fetch's own lines.
TEST_P(RefreshBefore, RequestsNeverFindAnExpiredToken) {
    TempDir dir = makeTempDir();
    writeFile(dir.path + "/token.json", kExpiredTokenFile);
    FakeOAuth fake;
    fake.setFallback(tokenAnswer("short-lived", 3));
    MurlaRun run = startWith(fake, dir.path, GetParam().settings);
    ASSERT_TRUE(waitForErr(run.child, "Murla is ready to go!", kLimit)) << readErr(run.child);
    ASSERT_TRUE(waitForPort(run.port, kLimit));

    Connection connection = connectLoopback(run.port);
    ASSERT_GE(connection.fd, 0);
    int answers = 0;
    const auto end = Clock::now() + 7s;
    while (Clock::now() < end) {
        const std::time_t asked = std::time(nullptr);
        const auto answer = get(connection, "/api/token", kLimit);
        ASSERT_TRUE(answer.has_value());
        ASSERT_EQ(answer->status, 200);
        const auto viewed = parseViewToken(answer->body);
        ASSERT_TRUE(viewed.has_value()) << answer->body;
        EXPECT_EQ(viewed->token, "short-lived");
        // An expiry after the moment of asking is not below that moment's whole second.
        EXPECT_GE(viewed->expiresTime, static_cast<long long>(asked));
        ++answers;
        std::this_thread::sleep_for(50ms);
    }

    // Each background line precedes its own request: counted before the log is read,
    // the requests cannot outnumber the lines; the requests of lines already written
    // may still be on their way.
    const std::size_t requestsBefore = fake.requests().size();
    const std::string err = readErr(run.child);
    EXPECT_EQ(countLines(err, kExpiresLine), 0u) << err;
    const std::vector<LogLine> lines = parsePlainLog(err);
    std::size_t background = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].message.find("background") == std::string::npos) continue;
        ++background;
        EXPECT_EQ(lines[i].level, "info");
        // The last line read may be one whose fetch has not yet written its first.
        if (i + 1 < lines.size()) {
            EXPECT_EQ(lines[i + 1].message, kStartLine);
        }
    }
    // The start's fetch, then one in the background about every second.
    EXPECT_GE(background, 3u) << err;
    EXPECT_LE(requestsBefore, background + 1);
    const auto giveUp = Clock::now() + kLimit;
    while (fake.requests().size() < background + 1 && Clock::now() < giveUp)
        std::this_thread::sleep_for(5ms);
    EXPECT_GE(fake.requests().size(), background + 1) << "a background line without its fetch";
    EXPECT_GT(answers, 20);
}

INSTANTIATE_TEST_SUITE_P(Renewals, RefreshBefore,
                         ::testing::Values(RefreshCase{"Alone", {{"MURLA_REFRESH_BEFORE", "2"}}},
                                           RefreshCase{"WithSharedRenewal",
                                                       {{"MURLA_REFRESH_BEFORE", "2"},
                                                        {"MURLA_SHARED_RENEWAL", "1"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A background renewal that keeps failing is retried after 1 s, 2 s, 4 s ..., each
// pause shortened by at most half through jitter; requests meanwhile get the held
// token at once.
TEST(BackgroundRefresh, FailuresAreRetriedWithGrowingPauses) {
    TempDir dir = makeTempDir();
    writeFile(dir.path + "/token.json", tokenFileExpiringIn(3600));
    FakeOAuth fake;
    fake.setFallback(providerFailure());
    // The margin exceeds the lifetime left: the first renewal is due at once.
    MurlaRun run = startWith(fake, dir.path, {{"MURLA_REFRESH_BEFORE", "7200"}});
    ASSERT_TRUE(waitForErr(run.child, "Murla is ready to go!", kLimit)) << readErr(run.child);

    std::vector<Clock::time_point> arrivals;
    const auto giveUp = Clock::now() + kLimit;
    while (arrivals.size() < 4 && Clock::now() < giveUp) {
        const std::size_t seen = fake.requests().size();
        while (arrivals.size() < seen)
            arrivals.push_back(Clock::now());
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(arrivals.size(), 4u) << readErr(run.child);
    const std::chrono::milliseconds shortest[] = {450ms, 950ms, 1950ms};
    for (std::size_t i = 0; i + 1 < arrivals.size(); ++i) {
        EXPECT_GE(arrivals[i + 1] - arrivals[i], shortest[i]) << "pause " << i + 1;
    }
    ASSERT_TRUE(waitForPort(run.port, kLimit));
    const auto answer = getOnce(run.port, "/api/token", kLimit);
    ASSERT_TRUE(answer.has_value());
    const auto viewed = parseViewToken(answer->body);
    ASSERT_TRUE(viewed.has_value());
    EXPECT_EQ(viewed->token, "stored-token");
    EXPECT_EQ(countLines(readErr(run.child), kExpiresLine), 0u);
}

struct SharingCase {
    const char* name;
    const char* setting;  // MURLA_SHARED_RENEWAL, or nothing
    bool shared;
};

void PrintTo(const SharingCase& c, std::ostream* os) {
    *os << c.name;
}

class SharedRenewal : public ::testing::TestWithParam<SharingCase> {};

// N requests find the token expired while the first one's renewal is held back by
// the provider: shared, they cost that one fetch; otherwise one fetch each.
TEST_P(SharedRenewal, ExpiredTokenRequestsCostOneFetchOnlyWhenShared) {
    constexpr int kRequests = 10;
    const SharingCase& c = GetParam();
    TempDir dir = makeTempDir();
    writeFile(dir.path + "/token.json", kExpiredTokenFile);
    FakeOAuth fake;
    fake.enqueue(tokenAnswer("expired-at-once", 0));  // the start's fetch
    auto release = std::make_shared<std::atomic<bool>>(false);
    FakeAnswer renewed = tokenAnswer("renewed", 3600);
    renewed.release = release;
    if (c.shared) {
        fake.enqueue(renewed);
        fake.setFallback(providerFailure());  // a second fetch would show in the answers
    } else {
        fake.setFallback(renewed);
    }
    std::vector<std::pair<std::string, std::string>> extra;
    if (c.setting != nullptr) extra.emplace_back("MURLA_SHARED_RENEWAL", c.setting);
    MurlaRun run = startWith(fake, dir.path, extra);
    ASSERT_TRUE(waitForErr(run.child, "Murla is ready to go!", kLimit)) << readErr(run.child);
    ASSERT_TRUE(waitForPort(run.port, kLimit));

    std::atomic<int> renewedAnswers{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kRequests; ++i) {
        clients.emplace_back([&] {
            const auto answer = getOnce(run.port, "/api/token", 60s);
            if (!answer || answer->status != 200) return;
            const auto viewed = parseViewToken(answer->body);
            if (viewed && viewed->token == "renewed") ++renewedAnswers;
        });
    }
    // Every request has found the token expired before the provider answers.
    std::string err;
    const auto giveUp = Clock::now() + kLimit;
    while (countLines(err = readErr(run.child), kExpiresLine) < kRequests &&
           Clock::now() < giveUp) {
        std::this_thread::sleep_for(10ms);
    }
    const std::size_t fetches = c.shared ? 1 : kRequests;
    while (fake.requests().size() < 1 + fetches && Clock::now() < giveUp)
        std::this_thread::sleep_for(10ms);
    release->store(true);
    for (auto& client : clients)
        client.join();

    EXPECT_EQ(renewedAnswers.load(), kRequests);
    EXPECT_EQ(fake.requests().size(), 1 + fetches);
    err = readErr(run.child);
    EXPECT_EQ(countLines(err, kExpiresLine), static_cast<std::size_t>(kRequests));
    EXPECT_EQ(countLines(err, kStartLine), 1 + fetches) << err;
}

INSTANTIATE_TEST_SUITE_P(Renewals, SharedRenewal,
                         ::testing::Values(SharingCase{"Unset", nullptr, false},
                                           SharingCase{"Off", "0", false},
                                           SharingCase{"On", "1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A value that is not a setting's is reported and read as off.
TEST(RenewalSettings, MalformedValuesWarnAndChangeNothing) {
    TempDir dir = makeTempDir();
    writeFile(dir.path + "/token.json", tokenFileExpiringIn(3600));
    FakeOAuth fake;
    // Read leniently as 7200, the margin would renew at once.
    MurlaRun run = startWith(fake, dir.path,
                             {{"MURLA_REFRESH_BEFORE", "7200s"}, {"MURLA_SHARED_RENEWAL", "yes"}});
    ASSERT_TRUE(waitForErr(run.child, "Murla is ready to go!", kLimit)) << readErr(run.child);
    std::this_thread::sleep_for(1500ms);
    const std::vector<LogLine> lines = parsePlainLog(readErr(run.child));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1].level, "warning");
    EXPECT_TRUE(lines[1].message.starts_with("MURLA_REFRESH_BEFORE")) << lines[1].message;
    EXPECT_EQ(lines[2].level, "warning");
    EXPECT_TRUE(lines[2].message.starts_with("MURLA_SHARED_RENEWAL")) << lines[2].message;
    EXPECT_EQ(lines.back().message, "Murla is ready to go!");
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace murla::test
