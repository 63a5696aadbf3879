// Request tasks share the held token, the token file and the logger. These tests run
// those operations from many threads at once (fetches against the fake OAuth service,
// in-process) and check that nobody ever sees a torn record, file or line. They are
// the ThreadSanitizer run's subject.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_oauth.h"
#include "logging/logging.h"
#include "plain_log.h"
#include "process.h"
#include "token/token.h"

namespace murla::test {
namespace {

constexpr int kFetchThreads = 6;
constexpr int kFetchesPerThread = 5;
constexpr int kReaderThreads = 3;
constexpr std::int64_t kLifetimeBase = 1000;

// Token i of the script is "tok-i" with refresh token "ref-i" and lifetime 1000 + i,
// so every field of a record tells which answer it came from.
FakeAnswer scriptedAnswer(int i) {
    return tokenAnswer("tok-" + std::to_string(i), kLifetimeBase + i, "ref-" + std::to_string(i));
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
        setenv("HTTPS_PROXY", fake_.proxyUrl().c_str(), 1);
        setenv("SSL_CERT_FILE", fake_.caFile().c_str(), 1);
        unsetenv("NO_PROXY");
        unsetenv("no_proxy");
        clientId = "concurrent-id";
        clientSecret = "concurrent-secret";
        token.store(nullptr);
    }
    void TearDown() override { std::filesystem::current_path(previousDir_); }

    TempDir dir_ = makeTempDir();
    std::filesystem::path previousDir_;
    FakeOAuth fake_;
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
                fetchToken();
            --fetchersLeft;
        });
    }
    for (int t = 0; t < kReaderThreads; ++t) {
        threads.emplace_back([&] {
            while (fetchersLeft.load() > 0) {
                const std::shared_ptr<const Token> held = token.load();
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
            if (decodeToken(*content, record).has_value() || !isWholeRecord(record)) ++tornFiles;
        }
    });
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(tornRecords.load(), 0);
    EXPECT_EQ(tornFiles.load(), 0);
    EXPECT_EQ(fake_.requests().size(), static_cast<std::size_t>(kFetches));

    // Each ends with one of the fetched records, not necessarily the same one.
    const std::shared_ptr<const Token> held = token.load();
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(isWholeRecord(*held));
    const auto content = readFile("token.json");
    ASSERT_TRUE(content.has_value());
    Token stored;
    EXPECT_FALSE(decodeToken(*content, stored).has_value());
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
