// A bounded soak: thousands of connections against build/murla while the token is
// renewed every second (the fake issues tokens that live one second). Every answer
// must be well-formed and the service's resident memory must level off.
//
// MURLA_SOAK_SECONDS sets the length (default 60; 30 under the sanitizers, whose
// allocators keep freed memory on purpose, so there the memory bound is not applied).

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_oauth.h"
#include "http_client.h"
#include "murla_run.h"
#include "process.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;

#ifdef MURLA_SANITIZED
// The sanitizer build only shortens the default run and leaves out the closing memory bound. The
// load and the answer checks stay the same in both builds.
constexpr bool kSanitized = true;
constexpr int kDefaultSeconds = 30;
#else
constexpr bool kSanitized = false;
constexpr int kDefaultSeconds = 60;
#endif

constexpr int kClientThreads = 8;
constexpr int kConnectionsPerThread = 250;  // 2000 open at once
// 48L << 20 is 50,331,648 bytes, or 48 MiB: the growth allowed between the middle sample and the
// last one, not over the whole run.
constexpr long kSecondHalfGrowthBound = 48L << 20;

int soakSeconds() {
    const char* text = std::getenv("MURLA_SOAK_SECONDS");
    // atoi gives 0 for text that does not start with a number, so an unset, empty, non-numeric,
    // zero or negative setting ends in the default length.
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : kDefaultSeconds;
}

void raiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = wanted;
    if (limit.rlim_max < wanted) limit.rlim_max = wanted;  // root may raise the ceiling
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        // The raise was refused, so the limits are read afresh, because the attempt had
        // overwritten the local copy. The soft limit then goes up to the hard one, and only on
        // this path is the result tested: 2 * 8 * 250 + 256 = 4256 descriptors at least.
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
        ASSERT_GE(limit.rlim_cur, 2 * kClientThreads * kConnectionsPerThread + 256)
            << "too few descriptors for the soak";
    }
}

long residentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The kernel writes this field in units of 1024 bytes. Skipping the six characters of the
        // label leaves blanks, the number and its unit; atol passes over the blanks and stops at
        // the unit.
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6) * 1024;
    }
    // Reached when the status file cannot be read or has no such field, for example because the
    // process is gone.
    return -1;
}

// Shared by reference between the client threads and the sampling loop. The counters are atomic,
// while the text needs the mutex. As the count rises before the text is stored, firstProblem is
// read only after the clients are joined.
struct Tally {
    std::atomic<long> requests{0};
    std::atomic<long> connections{0};
    std::atomic<long> malformed{0};
    std::mutex mutex;
    std::string firstProblem;

    void problem(const std::string& what) {
        ++malformed;
        const std::lock_guard lock(mutex);
        if (firstProblem.empty()) firstProblem = what;
    }
};

// Reports at most one problem per answer, since each failed check returns. The token text must be
// the one the fake hands out, which ties this check to the fallback answer set in the test.
void checkAnswer(const std::optional<HttpAnswer>& answer, bool tokenPath, Tally& tally) {
    if (!answer) return tally.problem("no answer, a malformed one, or a closed connection");
    if (answer->status != 200) return tally.problem("status " + std::to_string(answer->status));
    if (answer->head.find("\r\nContent-Type: application/json; charset=utf-8\r\n") ==
        std::string::npos) {
        return tally.problem("content type: " + answer->head);
    }
    if (tokenPath) {
        const auto viewed = parseViewToken(answer->body);
        if (!viewed || viewed->token != "soak-token") return tally.problem("body: " + answer->body);
    } else if (!answer->body.starts_with("{\"msg\":\"") || !answer->body.ends_with("\"}\n")) {
        return tally.problem("greeting: " + answer->body);
    }
}

// Opens all its connections first and then goes round them until the end time. The clock is read
// once per round, so a round that has begun is finished even when the end passes meanwhile. The
// fixed seed makes each thread's sequence of random numbers repeatable.
void runClient(int port, std::chrono::steady_clock::time_point end, unsigned seed, Tally& tally) {
    std::mt19937 random(seed);
    std::vector<Connection> connections;
    for (int i = 0; i < kConnectionsPerThread; ++i) {
        connections.push_back(connectLoopback(port));
        ++tally.connections;
    }
    for (long round = 0; std::chrono::steady_clock::now() < end; ++round) {
        for (std::size_t i = 0; i < connections.size(); ++i) {
            // A share of the connections is replaced each round, so that many
            // thousands are opened and closed over the run.
            if (random() % 16 == 0) {
                // One chance in 16 per request: about 16 of a thread's 250 connections per round,
                // or some 125 over the eight threads.
                connections[i] = connectLoopback(port);
                ++tally.connections;
            }
            // Adding the round shifts the pattern, so that a slot does not keep asking for the
            // same path. Slot 0 asks for the greeting in round 0, for the token in rounds 1 to 3
            // and for the greeting again in round 4.
            const bool tokenPath = (i + static_cast<std::size_t>(round)) % 4 != 0;
            checkAnswer(get(connections[i], tokenPath ? "/api/token" : "/", 60s), tokenPath, tally);
            ++tally.requests;
            // One problem in whichever thread ends them all, which keeps the first problem close
            // to its cause.
            if (tally.malformed.load() > 0) return;
        }
    }
}

TEST(Soak, ThousandsOfConnectionsAndRenewalsEverySecond) {
    // This comes before the service is started because a child process inherits the limit, and
    // both ends of the connections need descriptors.
    raiseDescriptorLimit(65536);
    const int seconds = soakSeconds();
    TempDir dir = makeTempDir();
    FakeOAuth fake;
    fake.setFallback(tokenAnswer("soak-token", 1));
    MurlaRun run = startMurla(fake, dir.path);
    ASSERT_TRUE(waitForPort(run.port, 30s)) << readErr(run.child);

    Tally tally;
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int t = 0; t < kClientThreads; ++t) {
        clients.emplace_back(runClient, run.port, end, 1234u + static_cast<unsigned>(t),
                             std::ref(tally));
    }
    // Resident memory once a second; the output pipes are read meanwhile so that the
    // logs never block the service.
    std::vector<long> samples;
    while (std::chrono::steady_clock::now() < end && tally.malformed.load() == 0) {
        std::this_thread::sleep_for(1s);
        readOut(run.child);
        readErr(run.child);
        samples.push_back(residentBytes(run.child.pid));
        // The collected output is dropped each second, or the access log of the whole run would
        // pile up in the test's own memory.
        run.child.out.clear();
    }
    std::atomic<bool> joined{false};
    // After the end time the clients still finish their rounds. Without a reader the output pipe
    // could fill, the service would block on its log, and the joins below would wait for answers
    // that do not come.
    std::thread drainer([&] {
        while (!joined.load()) {
            readOut(run.child);
            run.child.out.clear();
            std::this_thread::sleep_for(50ms);
        }
    });
    for (auto& client : clients)
        client.join();
    joined = true;
    drainer.join();

    EXPECT_EQ(tally.malformed.load(), 0) << tally.firstProblem;
    EXPECT_FALSE(run.child.exitStatus.has_value()) << readErr(run.child).substr(0, 4000);
    const std::size_t renewals = fake.requests().size();
    // The first fetch is not a renewal, so two requests at the fake are the least that prove one.
    EXPECT_GE(renewals, 2u) << "the token was never renewed while serving";
    // With about one sample a second, a run set to less than four seconds fails here.
    ASSERT_GE(samples.size(), 4u);

    const long first = samples.front();
    // With 60 samples this is index 30. Memory gained while the service warms up falls before it
    // and is not counted against the bound.
    const long half = samples[samples.size() / 2];
    const long last = samples.back();
    const long peak = *std::max_element(samples.begin(), samples.end());
    std::cout << "soak: " << seconds << " s, " << tally.requests.load() << " requests on "
              << tally.connections.load() << " connections ("
              << kClientThreads * kConnectionsPerThread << " open at once), " << renewals
              << " token fetches; VmRSS first " << first / 1024 << " KiB, half " << half / 1024
              << " KiB, last " << last / 1024 << " KiB, peak " << peak / 1024 << " KiB\n";
    ::testing::Test::RecordProperty("requests", std::to_string(tally.requests.load()));
    ::testing::Test::RecordProperty("vmrss_half_kib", std::to_string(half / 1024));
    ::testing::Test::RecordProperty("vmrss_last_kib", std::to_string(last / 1024));
    if (!kSanitized) {
        EXPECT_LT(last - half, kSecondHalfGrowthBound)
            << "resident memory still grew in the second half";
    }
}

}  // namespace
}  // namespace murla::test
