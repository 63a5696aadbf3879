// Faults around a running build/murla: a token file that cannot be written, a
// provider that misbehaves, SIGKILL during renewals, and standard streams that are
// closed or stop being read. The service must go on serving well-formed answers and
// never leave ./token.json torn.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fake_oauth.h"
#include "http_client.h"
#include "murla_run.h"
#include "plain_log.h"
#include "process.h"
#include "token/token_json.h"
#include "token/token_record.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 30s;
constexpr auto kAnswerLimit = 30s;
constexpr int kSigpipeStatus = 128 + 13;

bool hasLine(const std::string& err, const std::string& level, const std::string& prefix) {
    for (const LogLine& line : parsePlainLog(err)) {
        if (line.level == level && line.message.starts_with(prefix)) return true;
    }
    return false;
}

// Every line of standard error is one whole plain-form line.
::testing::AssertionResult allPlainLines(const std::string& err) {
    for (std::size_t at = 0; at < err.size();) {
        const auto end = err.find('\n', at);
        if (end == std::string::npos) return ::testing::AssertionFailure() << "a torn last line";
        const std::string_view line(err.data() + at, end - at);
        if (!line.starts_with("time=\"") || !line.ends_with(" ")) {
            return ::testing::AssertionFailure() << "not a plain line: " << line.substr(0, 120);
        }
        at = end + 1;
    }
    return ::testing::AssertionSuccess();
}

std::optional<Token> decodeFile(const std::string& path) {
    const auto content = readFile(path);
    if (!content) return std::nullopt;
    Token record;
    if (!decodeToken(*content, record)) return std::nullopt;
    return record;
}

std::string viewedToken(int port) {
    const auto answer = getOnce(port, "/api/token", kAnswerLimit);
    if (!answer || answer->status != 200) return "<no 200 answer>";
    const auto viewed = parseViewToken(answer->body);
    return viewed ? viewed->token : "<malformed body: " + answer->body + ">";
}

// ---- A token file that cannot be written -------------------------------------------

// Mount namespaces need root (or user namespaces) and an unshare that works here.
bool canUseMountNamespace() {
    return std::system(
               "unshare --mount --propagation private /bin/sh -c "
               "'mount -t tmpfs -o size=64k tmpfs /mnt' >/dev/null 2>&1") == 0;
}

struct UnwritableCase {
    const char* name;
    // Run by /bin/sh inside a private mount namespace; $WORK is the working directory.
    const char* prepare;
};

void PrintTo(const UnwritableCase& c, std::ostream* os) {
    *os << c.name;
}

class UnwritableTokenFile : public ::testing::TestWithParam<UnwritableCase> {};

TEST_P(UnwritableTokenFile, ErrorIsLoggedNewTokenServedOldFileIntact) {
    if (!canUseMountNamespace()) {
        GTEST_SKIP() << "no private mount namespace here (unshare/mount not permitted)";
    }
    TempDir dir = makeTempDir();
    writeFile(dir.path + "/token.json", kExpiredTokenFile);
    FakeOAuth fake;
    fake.enqueue(tokenAnswer("new-token", 3600));
    const std::string wrapper =
        std::string("exec unshare --mount --propagation private /bin/sh -c '") +
        GetParam().prepare + " && cd \"$WORK\" && exec \"$MURLA\"'";
    MurlaRun run = startMurla(fake, dir.path, wrapper);

    ASSERT_TRUE(waitForErr(run.child, "Murla is ready to go!", kStartLimit)) << readErr(run.child);
    ASSERT_TRUE(waitForPort(run.port, kStartLimit));
    EXPECT_EQ(viewedToken(run.port), "new-token");

    const std::string err = readErr(run.child);
    EXPECT_TRUE(hasLine(err, "info", "Write updated token to file")) << err;
    EXPECT_TRUE(hasLine(err, "error", "Write token file failed")) << err;
    EXPECT_TRUE(allPlainLines(err));
    // The namespace's view of the working directory: the write replaced nothing and
    // left no temporary file behind.
    const std::string cwd = "/proc/" + std::to_string(run.child.pid) + "/cwd";
    EXPECT_EQ(readFile(cwd + "/token.json"), kExpiredTokenFile);
    for (const auto& entry : std::filesystem::directory_iterator(cwd)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "token.json" || name == "filler") << "left behind: " << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UnwritableTokenFile,
    ::testing::Values(UnwritableCase{"ReadOnlyDirectory",
                                     "mount --bind \"$WORK\" \"$WORK\" && "
                                     "mount -o remount,bind,ro \"$WORK\""},
                      UnwritableCase{
                          "FullDisk",
                          "cp \"$WORK/token.json\" /tmp/murla-seed.json && "
                          "mount -t tmpfs -o size=64k,nr_inodes=64 tmpfs \"$WORK\" && "
                          "cp /tmp/murla-seed.json \"$WORK/token.json\" && "
                          "{ head -c 1048576 /dev/zero > \"$WORK/filler\" 2>/dev/null || true; }"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A provider that misbehaves ----------------------------------------------------------

struct ProviderCase {
    const char* name;
    FakeAnswer answer;
    const char* level;       // of the line that the start fetch must log
    const char* logPrefix;   // its message's beginning
    const char* heldToken;   // what GET /api/token answers afterwards
    bool fileKeepsOldToken;  // token.json unchanged, or rewritten with the new record
};

FakeAnswer closesMidBody() {
    FakeAnswer answer;
    answer.body = R"({"access_token":"cut-tok)";
    answer.headers = {{"Content-Length", "200"}};
    answer.contentLength = false;
    answer.close = true;
    return answer;
}

FakeAnswer garbageStatusLine() {
    FakeAnswer answer;
    answer.statusLine = "\x01\x02 not an HTTP status line";
    answer.body = "garbage";
    answer.close = true;
    return answer;
}

FakeAnswer garbageBody(std::string status) {
    FakeAnswer answer;
    answer.statusLine = std::move(status);
    answer.body = std::string("\xff\xfe\x00{\"\\\t\r\n\x1b[31m", 14) + "\n";
    return answer;
}

FakeAnswer hundredMebibytes() {
    FakeAnswer answer;
    answer.body = R"({"access_token":"big-token","expires_in":3600})";
    answer.body.append(100u << 20, ' ');  // still one JSON text: white space after it
    return answer;
}

void PrintTo(const ProviderCase& c, std::ostream* os) {
    *os << c.name;
}

class MisbehavingProvider : public ::testing::TestWithParam<ProviderCase> {};

TEST_P(MisbehavingProvider, ServiceGoesOnAndTheFileStaysWhole) {
    const ProviderCase& c = GetParam();
    TempDir dir = makeTempDir();
    writeFile(dir.path + "/token.json", kExpiredTokenFile);
    FakeOAuth fake;
    fake.enqueue(c.answer);
    fake.setFallback(c.answer);
    MurlaRun run = startMurla(fake, dir.path);

    ASSERT_TRUE(waitForErr(run.child, "Murla is ready to go!", 120s)) << readErr(run.child);
    ASSERT_TRUE(waitForPort(run.port, kStartLimit));
    const std::string err = readErr(run.child);
    EXPECT_TRUE(hasLine(err, c.level, c.logPrefix)) << err.substr(0, 4000);
    EXPECT_TRUE(allPlainLines(err));

    EXPECT_EQ(viewedToken(run.port), c.heldToken);
    EXPECT_EQ(viewedToken(run.port), c.heldToken);  // a second renewal, same outcome
    if (c.fileKeepsOldToken) {
        EXPECT_EQ(readFile(dir.path + "/token.json"), kExpiredTokenFile);
    } else {
        const auto stored = decodeFile(dir.path + "/token.json");
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->AccessToken, c.heldToken);
    }
    EXPECT_FALSE(run.child.exitStatus.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MisbehavingProvider,
    ::testing::Values(
        // The head arrived, so what was read counts as the body: it decodes to nothing.
        ProviderCase{"ClosesMidBody", closesMidBody(), "warning", "Unmarshal json failed: ", "",
                     false},
        ProviderCase{"GarbageStatusLine", garbageStatusLine(), "error",
                     "Fetch Baidu access token failedPost ", "old-token", true},
        ProviderCase{"GarbageBodyWith200", garbageBody("HTTP/1.1 200 OK"), "warning",
                     "Unmarshal json failed: ", "", false},
        ProviderCase{"GarbageBodyWith400", garbageBody("HTTP/1.1 400 Bad Request"), "error",
                     "The response of fetch Baidu access token not success: ", "old-token", true},
        ProviderCase{"HundredMebibyteBody", hundredMebibytes(), "info",
                     "Write updated token to file", "big-token", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The fetch's overall limit is 60 s, so this test takes more than a minute.
TEST(Faults, ProviderStallingPastTheOverallLimitFailsTheFetch) {
    if (std::getenv("MURLA_SLOW_TESTS") == nullptr) {
        GTEST_SKIP() << "takes over 60 s; set MURLA_SLOW_TESTS=1 to run it";
    }
    TempDir dir = makeTempDir();
    writeFile(dir.path + "/token.json", kExpiredTokenFile);
    FakeOAuth fake;
    FakeAnswer stalled = tokenAnswer("late-token", 3600);
    stalled.delay = 90s;
    fake.enqueue(stalled);
    MurlaRun run = startMurla(fake, dir.path);

    ASSERT_TRUE(waitForErr(run.child, "Murla is ready to go!", 150s)) << readErr(run.child);
    const std::string err = readErr(run.child);
    EXPECT_TRUE(hasLine(err, "error", "Fetch Baidu access token failedPost ")) << err;
    EXPECT_FALSE(hasLine(err, "info", "Write updated token to file")) << err;
    ASSERT_TRUE(waitForPort(run.port, kStartLimit));
    EXPECT_EQ(viewedToken(run.port), "old-token");
    EXPECT_EQ(readFile(dir.path + "/token.json"), kExpiredTokenFile);
}

// ---- SIGKILL during renewals ----------------------------------------------------------------

TEST(Faults, KillDuringRenewalsLeavesTheLastWholeRecord) {
    constexpr int kRounds = 5;
    constexpr int kClients = 4;
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pauseMs(0, 400);
    SCOPED_TRACE("seed " + std::to_string(seed));

    TempDir dir = makeTempDir();
    const std::string tokenPath = dir.path + "/token.json";
    int issued = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every answer expires at once, so every request renews and rewrites the file.
        FakeOAuth fake;
        for (int i = 0; i < 4000; ++i) {
            fake.enqueue(tokenAnswer("tok-" + std::to_string(issued++), 0));
        }
        MurlaRun run = startMurla(fake, dir.path);
        ASSERT_TRUE(waitForPort(run.port, kStartLimit)) << readErr(run.child);

        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&] {
                Connection connection = connectLoopback(run.port);
                while (!stop.load() && get(connection, "/api/token", 5s)) {
                }
            });
        }
        // Kill only once renewals are under way, at a random moment among them.
        const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        while (fake.requests().size() < 3 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(random)));
        sendSignal(run.child, SIGKILL);
        EXPECT_EQ(waitExit(run.child, kStartLimit), 128 + SIGKILL);
        stop = true;
        for (auto& client : clients)
            client.join();

        const auto stored = decodeFile(tokenPath);
        ASSERT_TRUE(stored.has_value())
            << "torn or missing: " << readFile(tokenPath).value_or("<none>");
        ASSERT_TRUE(stored->AccessToken.starts_with("tok-")) << stored->AccessToken;
        std::cout << "round " << round << ": killed after " << fake.requests().size()
                  << " fetches; file holds " << stored->AccessToken << "\n";

        // The next start loads that record; with the provider failing it keeps serving it.
        FakeOAuth failing;
        MurlaRun next = startMurla(failing, dir.path);
        ASSERT_TRUE(waitForPort(next.port, kStartLimit)) << readErr(next.child);
        EXPECT_EQ(viewedToken(next.port), stored->AccessToken);
    }
}

// ---- Standard output and standard error ---------------------------------------------------------

// With fd 1 or fd 2 closed at start, the descriptors that the service opens later
// may take those numbers; its log or access-log lines must then not end up in a
// client's answer or in the token file.
class ClosedStream : public ::testing::TestWithParam<const char*> {};

TEST_P(ClosedStream, ServiceGoesOnAndAnswersStayClean) {
    TempDir dir = makeTempDir();
    writeFile(dir.path + "/token.json", kExpiredTokenFile);
    FakeOAuth fake;
    for (int i = 0; i < 100; ++i)
        fake.enqueue(tokenAnswer("tok-" + std::to_string(i), 0));
    MurlaRun run = startMurla(fake, dir.path, std::string("exec \"$MURLA\" ") + GetParam());
    ASSERT_TRUE(waitForPort(run.port, kStartLimit)) << readErr(run.child);

    Connection connection = connectLoopback(run.port);
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        const auto answer = get(connection, i % 3 == 0 ? "/" : "/api/token", kAnswerLimit);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 200);
        if (i % 3 != 0) {
            const auto viewed = parseViewToken(answer->body);
            ASSERT_TRUE(viewed.has_value()) << answer->body;
            EXPECT_TRUE(viewed->token.starts_with("tok-")) << viewed->token;
        }
    }
    const auto stored = decodeFile(dir.path + "/token.json");
    ASSERT_TRUE(stored.has_value()) << readFile(dir.path + "/token.json").value_or("<none>");
    EXPECT_TRUE(stored->AccessToken.starts_with("tok-"));
    EXPECT_FALSE(run.child.exitStatus.has_value());
}

INSTANTIATE_TEST_SUITE_P(Faults, ClosedStream, ::testing::Values(">&-", "2>&-", ">&- 2>&-"),
                         [](const auto& info) {
                             const std::string which = info.param;
                             if (which == ">&-") return std::string("StdoutClosed");
                             if (which == "2>&-") return std::string("StderrClosed");
                             return std::string("BothClosed");
                         });

// A pipe whose reader has gone: the next write ends the process by SIGPIPE, the
// line's own write or, buffered, the loop's flush of its turn.
TEST(Faults, StdoutReaderGoneEndsTheProcessBySigpipe) {
    for (const std::string wrapper : {"", "MURLA_ACCESS_LOG_BUFFERED=1 exec \"$MURLA\""}) {
        SCOPED_TRACE(wrapper);
        TempDir dir = makeTempDir();
        FakeOAuth fake;
        fake.enqueue(tokenAnswer("tok", 3600));
        MurlaRun run = startMurla(fake, dir.path, wrapper);
        ASSERT_TRUE(waitForPort(run.port, kStartLimit)) << readErr(run.child);
        ::close(run.child.outFd);
        run.child.outFd = -1;
        (void)getOnce(run.port, "/", 5s);  // its access-log line is the fatal write
        EXPECT_EQ(waitExit(run.child, kStartLimit), kSigpipeStatus);
    }
}

TEST(Faults, StderrReaderGoneEndsTheProcessBySigpipe) {
    TempDir dir = makeTempDir();
    writeFile(dir.path + "/token.json", kExpiredTokenFile);
    FakeOAuth fake;  // fails every fetch, so nothing changes but the log
    MurlaRun run = startMurla(fake, dir.path);
    ASSERT_TRUE(waitForErr(run.child, "Murla is ready to go!", kStartLimit)) << readErr(run.child);
    ASSERT_TRUE(waitForPort(run.port, kStartLimit));
    ::close(run.child.errFd);
    run.child.errFd = -1;
    (void)getOnce(run.port, "/api/token", 5s);  // "Token expires, ..." is the fatal write
    EXPECT_EQ(waitExit(run.child, kStartLimit), kSigpipeStatus);
}

// A full stdout pipe blocks the access-log writes; nothing is dropped or torn. Once the
// reader drains it again, every request gets its answer and its whole line.
TEST(Faults, FullStdoutPipeBlocksButLosesNothing) {
    constexpr int kClients = 4;
    constexpr int kRequestsPerClient = 500;  // about 150 KB of access log, over twice a pipe
    TempDir dir = makeTempDir();
    FakeOAuth fake;
    fake.enqueue(tokenAnswer("tok", 3600));
    MurlaRun run = startMurla(fake, dir.path);
    ASSERT_TRUE(waitForPort(run.port, kStartLimit)) << readErr(run.child);

    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            Connection connection = connectLoopback(run.port);
            for (int i = 0; i < kRequestsPerClient; ++i) {
                // Generous: a request can wait for the reader below to come back.
                const auto answer = get(connection, "/", 120s);
                if (!answer || answer->status != 200) {
                    ++failed;
                    return;
                }
                ++answered;
            }
        });
    }
    // Stay away from the pipe until the clients stop making progress (it is full) or
    // are done, then read it again. Bounded either way.
    int last = -1;
    for (int i = 0; i < 100 && answered.load() < kClients * kRequestsPerClient; ++i) {
        std::this_thread::sleep_for(200ms);
        const int now = answered.load();
        if (now == last) break;
        last = now;
    }
    const int answeredWhileUnread = answered.load();
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while ((answered.load() + failed.load() < kClients * kRequestsPerClient) &&
           failed.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        readOut(run.child);
        std::this_thread::sleep_for(5ms);
    }
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(answered.load(), kClients * kRequestsPerClient);

    ASSERT_TRUE(waitForOut(run.child, "", 1s));
    const std::string out = readOut(run.child);
    const std::regex accessLine(
        R"(\[\w+\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| +\S+ \| 127\.0\.0\.1 \|   GET     /)");
    int lines = 0;
    for (std::size_t at = 0; at < out.size();) {
        const auto end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "torn last access-log line";
        const std::string line = out.substr(at, end - at);
        EXPECT_TRUE(std::regex_match(line, accessLine)) << line;
        ++lines;
        at = end + 1;
    }
    EXPECT_EQ(lines, kClients * kRequestsPerClient);
    EXPECT_FALSE(run.child.exitStatus.has_value());
    std::cout << answeredWhileUnread << " of " << kClients * kRequestsPerClient
              << " requests answered before standard output was read again\n";
}

}  // namespace
}  // namespace murla::test
