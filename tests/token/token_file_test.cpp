#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "time_zone.h"
#include "token/token.h"
#include "token_printers.h"

namespace murla {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Names in `dir` other than the ones given: temporary files left behind by a write.
std::vector<std::string> strayEntries(const fs::path& dir, const std::set<std::string>& expected) {
    std::vector<std::string> stray;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!expected.count(entry.path().filename().string())) {
            stray.push_back(entry.path().filename().string());
        }
    }
    return stray;
}

// Runs each test in a fresh working directory with fd 2 captured in a file, and
// with no token held.
class TokenFileTest : public testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/murla-token-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        previousDir_ = fs::current_path();
        fs::current_path(dir_);

        logPath_ = dir_.string() + ".log";
        const int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(logFd, 0);
        savedStderr_ = ::dup(2);
        ::dup2(logFd, 2);
        ::close(logFd);

        token.store(nullptr);
    }

    void TearDown() override {
        ::dup2(savedStderr_, 2);
        ::close(savedStderr_);
        fs::current_path(previousDir_);
        std::error_code ignored;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir_, ignored);
        fs::remove(logPath_, ignored);
        token.store(nullptr);
    }

    std::string log() const { return readFile(logPath_).value_or(""); }

    // Whether a line at `level` carries exactly `message`.
    bool logged(const std::string& level, const std::string& message) const {
        std::istringstream lines(log());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("level=" + level + " ") != std::string::npos &&
                line.find("msg=\"" + message + "\"") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    fs::path dir_;
    fs::path previousDir_;
    std::string logPath_;
    int savedStderr_ = -1;
};

Token sampleRecord(std::string access = "access-\xC3\xA9<&>") {
    return Token{std::move(access),
                 2592000,
                 "refresh\n\"x\"",
                 {1496280600, 123'456'789},
                 {1498872600, 123'456'789}};
}

TEST_F(TokenFileTest, MissingFileIsAWarningAndHoldsNothing) {
    loadToken();
    EXPECT_TRUE(logged("info", "Loading token from local file"));
    EXPECT_TRUE(
        logged("warning",
               "Load json file failed, maybe there open ./token.json: no such file or directory"))
        << log();
    EXPECT_EQ(token.load(), nullptr);
    EXPECT_TRUE(shouldFetchToken());
}

TEST_F(TokenFileTest, DirectoryOpensButFailsToRead) {
    fs::create_directory("token.json");
    loadToken();
    EXPECT_TRUE(
        logged("warning", "Load json file failed, maybe there read ./token.json: is a directory"))
        << log();
    EXPECT_EQ(token.load(), nullptr);
}

TEST_F(TokenFileTest, UnreadableFileIsPermissionDenied) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads files without read permission";
    }
    writeFile("token.json", encodeToken(sampleRecord()));
    fs::permissions("token.json", fs::perms::none);
    loadToken();
    EXPECT_TRUE(logged("warning",
                       "Load json file failed, maybe there open ./token.json: permission denied"))
        << log();
    EXPECT_EQ(token.load(), nullptr);
}

TEST_F(TokenFileTest, UndecodableFilesHoldWhatTheyGaveWithoutWarning) {
    const struct {
        const char* content;
        Token record;
    } cases[] = {
        {"", {}},
        {"{}", {}},
        {"[]", {}},
        {"null", {}},
        {R"({"access_token":"at","expires_in":3600)", {}},
        {R"({"access_token":"at","expires_in":"3600"})", Token{"at", 0, "", {}, {}}},
        {R"({"access_token":"at","BaseTime":"bad","ExpiresTime":"9999-01-01T00:00:00Z"})",
         Token{"at", 0, "", {}, {}}},
    };
    for (const auto& c : cases) {
        writeFile("token.json", c.content);
        token.store(nullptr);
        loadToken();
        const auto held = token.load();
        ASSERT_NE(held, nullptr) << c.content;
        EXPECT_EQ(*held, c.record) << c.content;
        // Empty access token or zero expiry: both make the start fetch.
        EXPECT_TRUE(shouldFetchToken()) << c.content;
    }
    EXPECT_EQ(log().find("level=warning"), std::string::npos) << log();
}

TEST_F(TokenFileTest, WrittenFileReadsBackToTheNanosecond) {
    for (const char* zone : {"UTC", "Asia/Shanghai"}) {
        test::ScopedTimeZone scoped(zone);
        const Token record = sampleRecord();
        writeToFile(record);
        EXPECT_EQ(readFile("token.json"), encodeToken(record));
        token.store(nullptr);
        loadToken();
        ASSERT_NE(token.load(), nullptr);
        EXPECT_EQ(*token.load(), record) << zone;
    }
    EXPECT_TRUE(logged("info", "Write updated token to file"));
    EXPECT_EQ(log().find("level=error"), std::string::npos) << log();
    EXPECT_EQ(strayEntries(".", {"token.json"}), std::vector<std::string>{});
}

TEST_F(TokenFileTest, NewFileGets0600LessTheMask) {
    const struct {
        mode_t mask;
        mode_t mode;
    } cases[] = {{022, 0600}, {077, 0600}, {0277, 0400}};
    for (const auto& c : cases) {
        fs::remove("token.json");
        const mode_t previous = ::umask(c.mask);
        writeToFile(sampleRecord());
        ::umask(previous);
        EXPECT_EQ(modeOf("token.json"), c.mode) << std::oct << c.mask;
    }
}

TEST_F(TokenFileTest, ExistingFileKeepsItsPermissionBits) {
    for (mode_t mode : {0644, 0640, 0604}) {
        writeFile("token.json", "old");
        ::chmod("token.json", mode);
        writeToFile(sampleRecord());
        EXPECT_EQ(modeOf("token.json"), mode) << std::oct << mode;
        EXPECT_EQ(readFile("token.json"), encodeToken(sampleRecord()));
    }
}

TEST_F(TokenFileTest, ExistingFileKeepsItsOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another owner";
    }
    writeFile("token.json", "old");
    ASSERT_EQ(::chown("token.json", 4321, 4322), 0);
    writeToFile(sampleRecord());
    struct stat status {};
    ASSERT_EQ(::stat("token.json", &status), 0);
    EXPECT_EQ(status.st_uid, 4321u);
    EXPECT_EQ(status.st_gid, 4322u);
}

TEST_F(TokenFileTest, SymbolicLinkTargetIsReplaced) {
    fs::create_directory("keep");
    writeFile("keep/real.json", "old");
    ::chmod("keep/real.json", 0640);
    fs::create_symlink("keep/real.json", "token.json");

    writeToFile(sampleRecord());

    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("token.json")));
    EXPECT_EQ(fs::read_symlink("token.json"), "keep/real.json");
    EXPECT_EQ(readFile("keep/real.json"), encodeToken(sampleRecord()));
    EXPECT_EQ(modeOf("keep/real.json"), 0640u);
    EXPECT_EQ(strayEntries(".", {"token.json", "keep"}), std::vector<std::string>{});
    EXPECT_EQ(strayEntries("keep", {"real.json"}), std::vector<std::string>{});
}

TEST_F(TokenFileTest, LinkToLinkAndDanglingLinkAreFollowed) {
    fs::create_directory("a");
    fs::create_symlink("../b.json", "a/link.json");  // relative to the link's own directory
    fs::create_symlink("a/link.json", "token.json");

    writeToFile(sampleRecord());

    EXPECT_EQ(readFile("b.json"), encodeToken(sampleRecord()));
    EXPECT_EQ(modeOf("b.json") & 077, 0u);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("token.json")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("a/link.json")));
}

TEST_F(TokenFileTest, LeftoverTemporaryFileIsIgnored) {
    writeFile(".token.json.Ab12Cd", R"({"access_token":"torn)");
    writeFile("token.json", encodeToken(sampleRecord("whole")));
    loadToken();
    ASSERT_NE(token.load(), nullptr);
    EXPECT_EQ(token.load()->AccessToken, "whole");

    writeToFile(sampleRecord("next"));
    EXPECT_EQ(readFile("token.json"), encodeToken(sampleRecord("next")));
    EXPECT_EQ(readFile(".token.json.Ab12Cd"), R"({"access_token":"torn)");
    EXPECT_EQ(log().find("level=error"), std::string::npos) << log();
}

TEST_F(TokenFileTest, FailedRenameIsLoggedWithoutTokenContent) {
    fs::create_directory("token.json");
    writeToFile(sampleRecord("secret-access"));

    const std::string text = log();
    EXPECT_TRUE(logged("info", "Write updated token to file"));
    const auto line = text.find("level=error msg=\"Write token file failed: rename ./.token.json.");
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_NE(text.find(" ./token.json: is a directory\"", line), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-access"), std::string::npos);
    EXPECT_TRUE(fs::is_directory("token.json"));
    EXPECT_EQ(strayEntries(".", {"token.json"}), std::vector<std::string>{});
}

TEST_F(TokenFileTest, UnwritableDirectoryIsLoggedAndKeepsTheOldFile) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only directories";
    }
    writeFile("token.json", "old");
    fs::permissions(".", fs::perms::owner_read | fs::perms::owner_exec);
    writeToFile(sampleRecord());
    fs::permissions(".", fs::perms::owner_all);
    EXPECT_TRUE(
        logged("error", "Write token file failed: create ./.token.json.XXXXXX: permission denied"))
        << log();
    EXPECT_EQ(readFile("token.json"), "old");
}

TEST_F(TokenFileTest, ConcurrentWritesNeverLeaveATornFile) {
    constexpr int kWriters = 4;
    constexpr int kWritesEach = 25;
    auto recordOf = [](int writer, int round) {
        // Sizes differ so that a mixture of two writes cannot pass for either.
        return sampleRecord("w" + std::to_string(writer) + "-" + std::to_string(round) +
                            std::string(static_cast<std::size_t>(writer * 300 + round), 'x'));
    };
    writeToFile(recordOf(0, 0));

    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    std::vector<std::string> faults;
    std::thread reader([&] {
        while (writing.load() || reads.load() == 0) {
            const auto content = readFile(dir_ / "token.json");
            Token record;
            if (!content) {
                faults.push_back("token file missing");
            } else if (const auto error = decodeToken(*content, record)) {
                faults.push_back(*error + ": " + content->substr(0, 80));
            } else if (record.AccessToken.empty() || record.AccessToken[0] != 'w') {
                faults.push_back("unexpected record " + content->substr(0, 80));
            }
            reads.fetch_add(1);
        }
    });
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
        writers.emplace_back([writer, &recordOf] {
            for (int round = 1; round <= kWritesEach; ++round) {
                writeToFile(recordOf(writer, round));
            }
        });
    }
    for (std::thread& thread : writers) {
        thread.join();
    }
    writing.store(false);
    reader.join();

    EXPECT_EQ(faults, std::vector<std::string>{});
    std::set<std::string> finals;
    for (int writer = 0; writer < kWriters; ++writer) {
        finals.insert(encodeToken(recordOf(writer, kWritesEach)));
    }
    EXPECT_EQ(finals.count(readFile("token.json").value_or("")), 1u);
    EXPECT_EQ(strayEntries(".", {"token.json"}), std::vector<std::string>{});
    EXPECT_EQ(log().find("level=error"), std::string::npos) << log();
}

struct FetchCase {
    const char* name;
    std::shared_ptr<const Token> held;  // nullptr: none
    bool fetch;
};

std::shared_ptr<const Token> heldWith(std::string access, Instant expiry) {
    return std::make_shared<const Token>(Token{std::move(access), 0, "", {}, expiry});
}

Instant shifted(Instant instant, std::int64_t seconds, std::int64_t nanos) {
    std::int64_t total = instant.nanos + nanos;
    std::int64_t carry = total >= 0 ? total / 1'000'000'000 : (total - 999'999'999) / 1'000'000'000;
    return Instant{instant.unixSeconds + seconds + carry,
                   static_cast<std::int32_t>(total - carry * 1'000'000'000)};
}

TEST_F(TokenFileTest, ShouldFetchTokenAtItsBoundaries) {
    const Instant far{253402300799, 0};
    const FetchCase cases[] = {
        {"NoTokenHeld", nullptr, true},
        {"EmptyAccessTokenFarFromExpiry", heldWith("", far), true},
        {"ExpiresOneSecondAhead", heldWith("at", shifted(now(), 1, 0)), false},
        {"ExpiredOneNanosecondAgo", heldWith("at", shifted(now(), 0, -1)), true},
        {"ExpiredLongAgo", heldWith("at", Instant{}), true},
        {"ExpiresFarAhead", heldWith("at", far), false},
    };
    for (const FetchCase& c : cases) {
        token.store(c.held);
        EXPECT_EQ(shouldFetchToken(), c.fetch) << c.name;
    }
    EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace murla
