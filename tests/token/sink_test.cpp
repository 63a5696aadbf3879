// A credential's sink: the file replaced whole with its owner and mode, written only
// for a change, the command after each write, once more for the writes during a run,
// cut at its time limit with its process group, and failed writes retried.

#include "token/sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "token/sink_command.h"
#include "token/token_json.h"
#include "token/token_keeper.h"

namespace murla {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> readWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

using test::eventually;
using test::linesOf;

Token tokenOf(std::string access) {
    Token record;
    record.AccessToken = std::move(access);
    record.ExpiresIn = 3600;
    record.ExpiresTime = Instant{.unixSeconds = 1'900'000'000};
    return record;
}

struct SinkDir {
    fs::path path;
    SinkDir() {
        std::string pattern = (fs::temp_directory_path() / "murla-sink-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    SinkDir(const SinkDir&) = delete;
    SinkDir& operator=(const SinkDir&) = delete;
    ~SinkDir() { fs::remove_all(path); }
};

SinkSettings settingsAt(const fs::path& file, std::vector<std::string> command = {}) {
    SinkSettings settings{.path = file.string(), .owner = ::geteuid(), .group = ::getegid()};
    settings.command = std::move(command);
    settings.searchPath = "/usr/bin:/bin";
    return settings;
}

void hold(TokenKeeper& keeper, const std::string& access) {
    noteTokenHeld(keeper, tokenOf(access));
}

TEST(SinkCommandWords, SplitWithoutAShell) {
    struct Case {
        const char* name;
        const char* line;
        std::optional<std::vector<std::string>> words;
    };
    const Case cases[] = {
        {"blanks separate", "systemctl  reload\tapp", {{"systemctl", "reload", "app"}}},
        {"single quotes keep blanks", "sh -c 'kill -HUP 1'", {{"sh", "-c", "kill -HUP 1"}}},
        {"double quotes keep the other quote", R"(echo "it's")", {{"echo", "it's"}}},
        {"quoted parts join a word", R"(a"b c"d)", {{"ab cd"}}},
        {"an empty quoted word stays", "x ''", {{"x", ""}}},
        {"nothing else is special", "echo $HOME *", {{"echo", "$HOME", "*"}}},
        {"an unclosed quote", "sh -c 'x", std::nullopt},
        {"no word", " \t ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(splitCommandWords(c.line), c.words);
    }
}

TEST(SinkOwnership, WithoutCapChownOnlyItsOwnUserAndGroups) {
    const FileGiver plain{.uid = 1000, .gid = 1000, .groups = {27, 1000}, .mayChown = false};
    const FileGiver capable{.uid = 1000, .gid = 1000, .mayChown = true};
    struct Case {
        const char* name;
        const FileGiver& giver;
        uid_t owner;
        gid_t group;
        bool refused;
    };
    const Case cases[] = {
        {"its own user and group", plain, 1000, 1000, false},
        {"a supplementary group", plain, 1000, 27, false},
        {"another user", plain, 0, 1000, true},
        {"a group it is not in", plain, 1000, 4242, true},
        {"anything with CAP_CHOWN", capable, 0, 4242, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!ownershipRefusal(c.giver, c.owner, c.group).empty(), c.refused);
    }
    EXPECT_EQ(ownershipRefusal(plain, 0, 1000),
              "the service (user 1000, without CAP_CHOWN) may not give a file to user 0");
}

TEST(SinkContent, TheTokenAloneOrTheAnswersBody) {
    const Token record = tokenOf("abc");
    EXPECT_EQ(sinkContent(SinkFormat::Token, record), "abc\n");
    EXPECT_EQ(sinkContent(SinkFormat::Json, record), encodeTokenView(record) + "\n");
    EXPECT_EQ(sinkContent(SinkFormat::Token, tokenOf("")), std::nullopt) << "no token, no sink";
}

TEST(SinkContent, NoneForATokenThatHasExpired) {
    Token expired = tokenOf("old");
    expired.ExpiresTime = Instant{.unixSeconds = 1'000'000'000};
    EXPECT_EQ(sinkContent(SinkFormat::Token, expired), std::nullopt)
        << "a program that reads the file would only be refused with it";
}

TEST(SinkFile, ReplacedWithItsOwnerAndModeAndNothingLeftBeside) {
    const SinkDir dir;
    SinkSettings settings = settingsAt(dir.path / "token");
    settings.mode = 0604;
    // Root can show a change of owner; another user its own.
    if (::geteuid() == 0) settings.owner = settings.group = 65534;
    // An old file of another mode is replaced, not rewritten.
    std::ofstream(dir.path / "token") << "old";
    ::chmod((dir.path / "token").c_str(), 0666);
    ASSERT_TRUE(writeSinkFile(settings, "new\n"));
    EXPECT_EQ(readWhole(dir.path / "token"), "new\n");
    struct stat status {};
    ASSERT_EQ(::stat((dir.path / "token").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0604u);
    EXPECT_EQ(status.st_uid, settings.owner);
    EXPECT_EQ(status.st_gid, settings.group);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);

    const Result<void> missing = writeSinkFile(settingsAt(dir.path / "none" / "token"), "x\n");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.failure().text.starts_with("create " + (dir.path / "none").string()))
        << missing.failure().text;
}

// The reader opens the file again and again while the token changes a thousand times:
// each read is one whole token, and the tokens it sees only move forward.
TEST(Sink, AReaderNeverSeesAPartialFile) {
    const SinkDir dir;
    TokenKeeper keeper;
    const fs::path file = dir.path / "token";
    SinkPointer sink = startSink(keeper, settingsAt(file), {});
    constexpr int kChanges = 1000;
    const auto tokenNumber = [](const std::string& token) {
        return std::stoi(token.substr(std::string("token-").size()));
    };
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        int last = -1;
        while (!done.load()) {
            const std::optional<std::string> content = readWhole(file);
            if (!content) continue;  // before the first write
            ++reads;
            const bool whole = content->starts_with("token-") && content->ends_with("\n") &&
                               content->find('\n') == content->size() - 1;
            const int number = whole ? tokenNumber(*content) : -1;
            if (!whole || number < last) ++bad;
            last = number;
        }
    });
    // Each change waits for its write, so that the file is replaced a thousand times.
    int written = 0;
    for (; written < kChanges; ++written) {
        const std::string token = "token-" + std::to_string(written);
        hold(keeper, token);
        if (!eventually([&] { return readWhole(file) == token + "\n"; })) break;
    }
    done = true;
    reader.join();
    EXPECT_EQ(written, kChanges);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1)
        << "no temporary file left beside it";
}

// The command sees the credential and the sink in a clean environment, runs once for
// each change and never for a token that did not change.
TEST(Sink, TheCommandRunsOncePerChangeInACleanEnvironment) {
    const SinkDir dir;
    ::setenv("CLIENT_SECRET", "secret-of-the-test", 1);
    TokenKeeper keeper;
    keeper.name = "ocr";
    const std::string script = "cat \"$MURLA_SINK\" >> '" + (dir.path / "runs").string() +
                               "'; env > '" + (dir.path / "env").string() + "'";
    SinkPointer sink =
        startSink(keeper, settingsAt(dir.path / "token", {"/bin/sh", "-c", script}), {});
    hold(keeper, "first");
    ASSERT_TRUE(eventually([&] { return linesOf(dir.path / "runs").size() == 1; }));
    hold(keeper, "first");
    hold(keeper, "second");
    ASSERT_TRUE(eventually([&] { return linesOf(dir.path / "runs").size() == 2; }));
    hold(keeper, "second");
    std::this_thread::sleep_for(300ms);  // room for a wrong run to show
    EXPECT_EQ(linesOf(dir.path / "runs"), (std::vector<std::string>{"first", "second"}));
    const std::vector<std::string> env = linesOf(dir.path / "env");
    EXPECT_NE(std::find(env.begin(), env.end(), "MURLA_CREDENTIAL=ocr"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "MURLA_SINK=" + (dir.path / "token").string()),
              env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "PATH=/usr/bin:/bin"), env.end());
    for (const std::string& line : env) {
        EXPECT_EQ(line.find("secret-of-the-test"), std::string::npos) << line;
    }
    ::unsetenv("CLIENT_SECRET");
}

// Changes during a run are written at once, and bring one more run, with the newest.
TEST(Sink, ChangesDuringARunBringOneRunMore) {
    const SinkDir dir;
    TokenKeeper keeper;
    const fs::path go = dir.path / "go";
    const fs::path runs = dir.path / "runs";
    const std::string script = "while [ ! -e '" + go.string() +
                               "' ]; do sleep 0.01; done; cat \"$MURLA_SINK\" >> '" +
                               runs.string() + "'";
    std::atomic<int> failures{0};
    SinkPointer sink = startSink(keeper, settingsAt(dir.path / "token", {"/bin/sh", "-c", script}),
                                 {.commandFailed = [&] { ++failures; }});
    hold(keeper, "a");
    ASSERT_TRUE(eventually([&] { return readWhole(dir.path / "token") == "a\n"; }));
    hold(keeper, "b");
    hold(keeper, "c");
    ASSERT_TRUE(eventually([&] { return readWhole(dir.path / "token") == "c\n"; }))
        << "the file does not wait for the command";
    std::ofstream(go) << "";
    ASSERT_TRUE(eventually([&] { return linesOf(runs).size() == 2; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(linesOf(runs).back(), "c");
    EXPECT_EQ(linesOf(runs).size(), 2u);
    EXPECT_EQ(failures.load(), 0);
}

bool isGoneOrZombie(pid_t pid) {
    const std::optional<std::string> stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    const std::size_t paren = stat->rfind(')');
    return paren != std::string::npos && stat->size() > paren + 2 && (*stat)[paren + 2] == 'Z';
}

// Past its limit the command is killed with every process of its group, and counted.
TEST(Sink, ACommandPastItsLimitIsKilledWithItsGroup) {
    const SinkDir dir;
    TokenKeeper keeper;
    const fs::path background = dir.path / "background";
    SinkSettings settings =
        settingsAt(dir.path / "token",
                   {"/bin/sh", "-c", "sleep 60 & echo $! > '" + background.string() + "'; wait"});
    settings.commandTimeout = 1s;
    std::atomic<int> failures{0};
    SinkPointer sink = startSink(keeper, settings, {.commandFailed = [&] { ++failures; }});
    const auto began = std::chrono::steady_clock::now();
    hold(keeper, "a");
    ASSERT_TRUE(eventually([&] { return failures.load() == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
    const std::vector<std::string> pid = linesOf(background);
    ASSERT_EQ(pid.size(), 1u);
    EXPECT_TRUE(eventually([&] { return isGoneOrZombie(std::stoi(pid.front())); }))
        << "the command's own child is killed too";
}

TEST(Sink, AFailedCommandIsCounted) {
    const SinkDir dir;
    TokenKeeper keeper;
    std::atomic<int> failures{0};
    SinkPointer sink =
        startSink(keeper, settingsAt(dir.path / "token", {"/bin/sh", "-c", "echo no >&2; exit 3"}),
                  {.commandFailed = [&] { ++failures; }});
    hold(keeper, "a");
    EXPECT_TRUE(eventually([&] { return failures.load() == 1; }));
}

// Its standard error blocks as anyone's (a non-blocking pipe would fail its writes once
// full), and far more than a pipe holds is read and dropped, so the command neither
// blocks nor fails on it.
TEST(Sink, AChattyCommandIsNeitherHeldNorFailedByItsErrors) {
    const SinkDir dir;
    TokenKeeper keeper;
    const fs::path status = dir.path / "status";
    const std::string script =
        "flags=$(sed -n 's/^flags:[[:space:]]*//p' /proc/$$/fdinfo/2); "
        "echo $(( 0$flags & 04000 )) > '" +
        status.string() +
        "'; "
        "head -c 1000000 /dev/zero | tr '\\0' x >&2; echo $? >> '" +
        status.string() + "'";
    std::atomic<int> failures{0};
    SinkPointer sink = startSink(keeper, settingsAt(dir.path / "token", {"/bin/sh", "-c", script}),
                                 {.commandFailed = [&] { ++failures; }});
    hold(keeper, "a");
    ASSERT_TRUE(eventually([&] { return linesOf(status).size() == 2; }));
    EXPECT_EQ(linesOf(status), (std::vector<std::string>{"0", "0"}))
        << "O_NONBLOCK clear on its standard error, and every write of it got through";
    EXPECT_EQ(failures.load(), 0);
}

// A failed write is counted and tried again, with no change of the token.
TEST(Sink, AFailedWriteIsRetried) {
    const SinkDir dir;
    TokenKeeper keeper;
    std::atomic<int> failures{0};
    const fs::path file = dir.path / "later" / "token";
    SinkPointer sink =
        startSink(keeper, settingsAt(file), {.writeFailed = [&] { ++failures; }}, 100ms);
    hold(keeper, "a");
    ASSERT_TRUE(eventually([&] { return failures.load() >= 1; }));
    fs::create_directory(dir.path / "later");
    EXPECT_TRUE(eventually([&] { return readWhole(file) == "a\n"; }));
}

// A change back to what the file holds drops the failed write of the token between:
// no retry may put the older one back.
TEST(Sink, ANewerTokenSupersedesAFailedWrite) {
    const SinkDir dir;
    TokenKeeper keeper;
    std::atomic<int> failures{0};
    fs::create_directory(dir.path / "sub");
    const fs::path file = dir.path / "sub" / "token";
    SinkPointer sink =
        startSink(keeper, settingsAt(file), {.writeFailed = [&] { ++failures; }}, 50ms);
    hold(keeper, "a");
    ASSERT_TRUE(eventually([&] { return readWhole(file) == "a\n"; }));
    fs::rename(dir.path / "sub", dir.path / "away");
    hold(keeper, "b");
    ASSERT_TRUE(eventually([&] { return failures.load() >= 1; }));
    hold(keeper, "a");
    std::this_thread::sleep_for(100ms);  // the writer takes it before the directory is back
    fs::rename(dir.path / "away", dir.path / "sub");
    std::this_thread::sleep_for(300ms);  // several retry intervals
    EXPECT_EQ(readWhole(file), "a\n");
}

TEST(Sink, LeftoversOfAKilledWriteAreRemovedAtStart) {
    const SinkDir dir;
    std::ofstream(dir.path / ".token.Ab12Cd") << "half";
    std::ofstream(dir.path / ".token.keep") << "not one of ours";
    TokenKeeper keeper;
    SinkPointer sink = startSink(keeper, settingsAt(dir.path / "token"), {});
    EXPECT_FALSE(fs::exists(dir.path / ".token.Ab12Cd"));
    EXPECT_TRUE(fs::exists(dir.path / ".token.keep"));
}

}  // namespace
}  // namespace murla
