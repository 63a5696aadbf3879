// The start sequence seen from outside: settings, log layouts, exit statuses.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "process.h"
#include "taken_port.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;

// Each test starts the murla binary as a child process in a fresh temporary directory and judges
// it by its exit status, its standard error and the files it leaves. startMurla puts the token
// file in place before the child starts, since the service reads ./token.json early in its start.
// A test then waits with waitExit for a start that must fail, or with waitForErr for one that goes
// on serving, and only after that looks at the collected output. Expected lines are built without
// their time stamp, which differs from run to run. The limit here bounds each of those waits.
constexpr auto kLimit = 20s;

// These texts must match the service's messages to the letter. The load line also serves as the
// anchor from which lineAfter finds what was logged next.
const std::string kLoadLine = "Loading token from local file";
const std::string kFatalLine = "Please set environment variable CLIENT_ID and CLIENT_SECRET";
const std::string kReadyLine = "Murla is ready to go!";

// A stored token that stays valid for centuries, so no fetch happens at start.
const std::string kValidTokenFile =
    R"({"access_token":"stored-token","expires_in":2592000,"refresh_token":"r",)"
    R"("BaseTime":"2026-01-01T00:00:00Z","ExpiresTime":"2999-01-01T00:00:00Z"})";

// The time field is left out, so the result is searched for inside a line or compared after
// withoutTime. The space between the closing quote and the line feed belongs to the layout.
// Nothing is escaped here: a message with quotes must be passed as it is logged, with a backslash
// before each.
std::string plainLine(const std::string& level, const std::string& message) {
    return "level=" + level + " msg=\"" + message + "\" \n";
}

// The child's working directory is held next to it. Members are destroyed in reverse order, so the
// child goes first and the directory after it.
struct Started {
    TempDir dir;
    Child child;
};

// Taken by value in startMurla, which moves the vectors out, so a test can fill it from a table
// row and use the row again.
struct Launch {
    std::vector<std::pair<std::string, std::string>> env = {};
    std::vector<std::string> args = {};
    std::optional<std::string> tokenFile = {};  // content of ./token.json, if any
    bool tokenFileIsDirectory = false;
    bool stderrTerminal = false;
};

Started startMurla(Launch launch) {
    Started s{makeTempDir(), {}};
    const std::string tokenPath = s.dir.path + "/token.json";
    // No value leaves the directory without a token file, which the service reports as a load
    // warning. An empty string is still a value and goes through writeFile.
    if (launch.tokenFile) writeFile(tokenPath, *launch.tokenFile);
    if (launch.tokenFileIsDirectory) std::filesystem::create_directory(tokenPath);
    ProcessOptions options;
    options.args = std::move(launch.args);
    options.env = baseEnv(std::move(launch.env));
    // The service names its token file relative to the working directory, so this is what ties it
    // to the file prepared above and keeps tests apart from each other.
    options.workDir = s.dir.path;
    options.stderrTerminal = launch.stderrTerminal;
    s.child = start(murlaBinary(), options);
    return s;
}

// For example `time="2026-01-01T00:00:00Z" level=info msg="x"` becomes `level=info msg="x"`. The
// pattern is anchored at the start, so a quoted time inside a message stays. A line without a
// stamp comes back unchanged.
std::string withoutTime(const std::string& line) {
    return std::regex_replace(line, std::regex(R"(^time="[^"]*" )"), "");
}

// The line of `text` that follows the one holding `needle`.
std::string lineAfter(const std::string& text, const std::string& needle) {
    // The first occurrence counts. A needle that is not there gives an empty string, which then
    // fails the comparison with an expected line.
    auto at = text.find(needle);
    if (at == std::string::npos) return {};
    auto begin = text.find('\n', at) + 1;
    auto end = text.find('\n', begin);
    // The line feed is kept so that the result can equal a plainLine. In "a\nb\nc" the needle "a"
    // gives begin 2 and end 3, so two characters, "b\n"; the needle "b" finds no later line feed
    // and gives the rest, "c".
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin + 1);
}

// An empty value counts as a missing one, for either setting. Without a token file as well, the
// start logs the load attempt, its warning and then the fatal line, and ends with status 1.
TEST(Startup, MissingSettingsAreFatalAfterTheLoadLines) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
    };
    const Case cases[] = {
        {"neither set", {}},
        {"secret empty", {{"CLIENT_ID", "id"}, {"CLIENT_SECRET", ""}}},
        {"id empty", {{"CLIENT_ID", ""}, {"CLIENT_SECRET", "secret"}}},
        {"id only", {{"CLIENT_ID", "id"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = startMurla({.env = c.env});
        ASSERT_EQ(waitExit(s.child, kLimit), 1);
        const std::string& err = s.child.err;
        auto load = err.find(plainLine("info", kLoadLine));
        auto warning = err.find(
            "level=warning msg=\"Load json file failed, maybe there open "
            "./token.json: no such file or directory\" \n");
        auto fatal = err.find(plainLine("fatal", kFatalLine));
        // These must stop the test before the order is compared: npos is the largest value, so a
        // missing fatal line would otherwise pass as coming after the warning.
        ASSERT_NE(load, std::string::npos) << err;
        ASSERT_NE(warning, std::string::npos) << err;
        ASSERT_NE(fatal, std::string::npos) << err;
        EXPECT_LT(load, warning);
        EXPECT_LT(warning, fatal);
        // The fatal line is the last thing the process writes.
        EXPECT_EQ(fatal + plainLine("fatal", kFatalLine).size(), err.size()) << err;
        EXPECT_EQ(s.child.out, "");
        // A start that failed must not leave a token file behind, or the next start would find
        // one.
        EXPECT_FALSE(readFile(s.dir.path + "/token.json").has_value());
    }
}

// Neither run has credentials, so both end by themselves and their whole output can be compared.
// The arguments look like a help flag, a port and a run mode; had one of them been obeyed, the
// output or the status would differ.
TEST(Startup, CommandLineArgumentsChangeNothing) {
    auto plain = startMurla({});
    auto withArgs = startMurla({.args = {"--help", "-p", "9999", "release"}});
    ASSERT_EQ(waitExit(plain.child, kLimit), 1);
    ASSERT_EQ(waitExit(withArgs.child, kLimit), 1);
    // Same lines apart from the time stamps.
    std::regex stamp(R"(time="[^"]*")");
    EXPECT_EQ(std::regex_replace(plain.child.err, stamp, "T"),
              std::regex_replace(withArgs.child.err, stamp, "T"));
}

// The mode is compared exactly: a capital letter or a leading space makes it unknown. Credentials
// are set so that their absence cannot be what ends the start. The equality on the whole of
// standard error shows that not even the load line came first.
TEST(Startup, UnknownRunModeEndsWithStatusTwoBeforeAnyLogLine) {
    for (const char* mode : {"Release", "prod", " debug"}) {
        SCOPED_TRACE(mode);
        auto s = startMurla(
            {.env = {{"MURLA_MODE", mode}, {"CLIENT_ID", "id"}, {"CLIENT_SECRET", "s"}}});
        ASSERT_EQ(waitExit(s.child, kLimit), 2);
        EXPECT_EQ(s.child.err, std::string("murla mode unknown: ") + mode + "\n");
        EXPECT_EQ(s.child.out, "");
    }
}

TEST(Startup, PlainLayoutWhenStandardErrorIsNotATerminal) {
    auto s = startMurla({});
    ASSERT_EQ(waitExit(s.child, kLimit), 1);
    // The stamp has whole seconds and ends in Z or a numeric offset. The raw string needs its own
    // delimiter, re, because the pattern contains `)"`, which would end a plain one.
    std::regex first(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=info )re"
                     R"re(msg="Loading token from local file" \n)re");
    EXPECT_TRUE(std::regex_search(s.child.err, first)) << s.child.err;
    // Colours need the escape byte, so its absence from the whole output shows that no line was
    // coloured.
    EXPECT_EQ(s.child.err.find('\x1b'), std::string::npos);
}

// The load message has 29 characters and is padded to 44, so 15 spaces follow it before the
// closing space. The fatal message has 59, more than the width, and gets no padding. A load
// message longer than 44 would make the unsigned subtraction wrap, so the width here must stay at
// least its length.
TEST(Startup, TerminalLayoutWhenStandardErrorIsATerminal) {
    auto s = startMurla({.stderrTerminal = true});
    ASSERT_EQ(waitExit(s.child, kLimit), 1);
    // A pseudo-terminal turns each line feed into CR LF on output.
    const std::string loadLine = "\x1b[34mINFO\x1b[0m[0000] " + kLoadLine +
                                 std::string(44 - kLoadLine.size(), ' ') + " \r\n";
    // rfind with position 0 tries only the very start of the text, so this demands that the load
    // line is the first output.
    EXPECT_EQ(s.child.err.rfind(loadLine, 0), 0u) << s.child.err;
    EXPECT_NE(s.child.err.find("\x1b[31mFATA\x1b[0m[0000] " + kFatalLine + " \r\n"),
              std::string::npos)
        << s.child.err;
}

// A single space is a value, unlike the empty string in the missing settings test, so the start
// gets past the credential check. The stored token expires in 2999, which leaves nothing to fetch.
TEST(Startup, BlankSettingsArePresentAndAValidStoredTokenSkipsTheFetch) {
    auto s = startMurla({.env = {{"CLIENT_ID", " "},
                                 {"CLIENT_SECRET", " "},
                                 {"MURLA_MODE", "release"},
                                 {"PORT", std::to_string(freePort())}},
                         .tokenFile = kValidTokenFile});
    ASSERT_TRUE(waitForErr(s.child, kReadyLine, kLimit)) << s.child.err;
    // The ready line follows the load line directly: no warning, no fetch.
    EXPECT_NE(lineAfter(s.child.err, kLoadLine).find(plainLine("info", kReadyLine)),
              std::string::npos)
        << s.child.err;
}

// Settings the frame ignores are logger warnings in every mode, each before the ready
// line; the service starts with the defaults.
TEST(Startup, IgnoredFrameSettingsAreWarningsBeforeTheReadyLine) {
    // The warnings are given as they appear in the log, with a backslash before each inner quote,
    // and in the order in which they must come.
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> warnings;
    };
    // The row with all settings at once lists the proxies first but expects the header limit's
    // warning first: the order is the service's own, not that of the environment. The io thread
    // rows sit on both sides of the upper bound, 257 refused and 256 accepted.
    const Row rows[] = {
        {"header limit",
         {{"MURLA_HEADER_TIMEOUT", "abc"}},
         {R"(MURLA_HEADER_TIMEOUT=\"abc\" is not a whole number of seconds; using 60 seconds)"}},
        {"keep-alive limit",
         {{"MURLA_KEEPALIVE_TIMEOUT", "5m"}},
         {R"(MURLA_KEEPALIVE_TIMEOUT=\"5m\" is not a whole number of seconds; using 75 seconds)"}},
        {"proxies, two entries ignored",
         {{"TRUSTED_PROXIES", "10.0.0.0/99, 127.0.0.1, bogus"}},
         {R"(TRUSTED_PROXIES: ignoring \"10.0.0.0/99\", \"bogus\", which are neither an )"
          R"(address nor a CIDR range)"}},
        {"all at once, in one order",
         {{"TRUSTED_PROXIES", "x"},
          {"MURLA_KEEPALIVE_TIMEOUT", "-1"},
          {"MURLA_HEADER_TIMEOUT", "1.5"}},
         {R"(MURLA_HEADER_TIMEOUT=\"1.5\" is not a whole number of seconds; using 60 seconds)",
          R"(MURLA_KEEPALIVE_TIMEOUT=\"-1\" is not a whole number of seconds; using 75 seconds)",
          R"(TRUSTED_PROXIES: ignoring \"x\", which is neither an address nor a CIDR range)"}},
        {"io threads out of range",
         {{"MURLA_IO_THREADS", "257"}},
         {R"(MURLA_IO_THREADS=\"257\" is not a whole number from 1 to 256; using one io )"
          R"(thread per CPU the process may use)"}},
        {"well-formed settings: no warning",
         {{"MURLA_HEADER_TIMEOUT", "0"},
          {"MURLA_KEEPALIVE_TIMEOUT", "5"},
          {"TRUSTED_PROXIES", ""},
          {"MURLA_IO_THREADS", "256"}},
         {}},
    };
    for (const Row& row : rows) {
        for (const char* mode : {"release", "debug"}) {
            SCOPED_TRACE(std::string(row.name) + ", " + mode);
            // A copy, because the row is used once for each mode and each run adds its own port.
            auto env = row.env;
            env.insert(env.end(), {{"CLIENT_ID", "id"},
                                   {"CLIENT_SECRET", "s"},
                                   {"MURLA_MODE", mode},
                                   {"PORT", std::to_string(freePort())}});
            auto s = startMurla({.env = env, .tokenFile = kValidTokenFile});
            ASSERT_TRUE(waitForErr(s.child, kReadyLine, kLimit)) << s.child.err;
            // The load line, the warnings and the ready line must follow each other with nothing
            // logged in between, so a row without warnings also proves that none appeared.
            std::string expected = plainLine("info", kLoadLine);
            for (const std::string& warning : row.warnings)
                expected += plainLine("warning", warning);
            expected += plainLine("info", kReadyLine);
            std::string logged;
            // Only stamped lines are gathered. Debug mode also writes notices that start with
            // [MURLA-debug], and these may fall between the log lines without breaking the
            // expected order. A last line without a line feed ends the loop.
            for (std::size_t at = 0; at < s.child.err.size();) {
                const std::size_t end = s.child.err.find('\n', at);
                const std::string line = s.child.err.substr(at, end - at + 1);
                if (line.starts_with("time=")) logged += withoutTime(line);
                at = end == std::string::npos ? s.child.err.size() : end + 1;
            }
            // A prefix is enough, since the service keeps running and may log more after the ready
            // line.
            EXPECT_TRUE(logged.starts_with(expected)) << s.child.err;
        }
    }
}

// The io threads besides the main thread (itself the first) carry the name murla-io.
std::size_t namedIoThreads(pid_t pid) {
    // Linux lists each thread of a process as a directory under task, with its name in comm. A
    // thread that ends during the walk only makes the read fail and is not counted.
    std::size_t named = 0;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "murla-io") ++named;
    }
    return named;
}

// MURLA_IO_THREADS sets the count whatever the CPUs and their quota.
TEST(Startup, IoThreadsAsSet) {
    // Fewer and more than this machine's CPUs.
    for (const int threads : {3, 20}) {
        SCOPED_TRACE(threads);
        const int port = freePort();
        auto s = startMurla({.env = {{"CLIENT_ID", "id"},
                                     {"CLIENT_SECRET", "s"},
                                     {"MURLA_IO_THREADS", std::to_string(threads)},
                                     {"PORT", std::to_string(port)}},
                             .tokenFile = kValidTokenFile});
        ASSERT_TRUE(waitForErr(s.child, kReadyLine, kLimit)) << s.child.err;
        // Each thread names itself once it runs.
        const auto giveUp = std::chrono::steady_clock::now() + kLimit;
        // The loop ends as soon as enough threads have their name or the time is up. The count
        // expected is one less than the setting, 2 for 3 and 19 for 20, because the main thread is
        // an io thread too but has another name.
        while (namedIoThreads(s.child.pid) < static_cast<std::size_t>(threads - 1) &&
               std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Counted once more for equality: the loop would also end on too many threads.
        EXPECT_EQ(namedIoThreads(s.child.pid), static_cast<std::size_t>(threads - 1));
    }
}

// Opening a directory for reading succeeds and the read then fails, so the warning has to say read
// where a missing file gives open.
TEST(Startup, LoadWarningNamesTheFailedOperation) {
    // A directory in the token file's place opens but cannot be read.
    auto s = startMurla({.tokenFileIsDirectory = true});
    ASSERT_EQ(waitExit(s.child, kLimit), 1);
    EXPECT_EQ(withoutTime(lineAfter(s.child.err, kLoadLine)),
              plainLine("warning",
                        "Load json file failed, maybe there read ./token.json: is a directory"))
        << s.child.err;
}

// A FIFO in the token file's place would hold the start before any port opens; a copy
// left by a write killed before its rename goes before the token file is read.
TEST(Startup, FifoTokenFileAndLeftoverCopiesAtStart) {
    // Set up by hand because startMurla can only place a regular file or a directory. No
    // credentials are given, so the child ends by itself once it is past the token file; a start
    // held by the FIFO would run into the limit instead.
    TempDir dir = makeTempDir();
    ASSERT_EQ(::mkfifo((dir.path + "/token.json").c_str(), 0600), 0);
    writeFile(dir.path + "/.token.json.Ab12Cd", kValidTokenFile);
    ProcessOptions options;
    options.env = baseEnv();
    options.workDir = dir.path;
    Child child = start(murlaBinary(), options);
    ASSERT_EQ(waitExit(child, kLimit), 1) << child.err;
    EXPECT_EQ(withoutTime(lineAfter(child.err, kLoadLine)),
              plainLine("warning",
                        "Load json file failed, maybe there open ./token.json: not a regular file"))
        << child.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/.token.json.Ab12Cd"));
    // The clean-up takes the leftover copy only; what stands under the token file's own name is
    // left in place.
    EXPECT_TRUE(std::filesystem::is_fifo(dir.path + "/token.json"));
}

// The port stays taken for the whole test, so the bind fails in each mode. The ready line comes
// before the attempt to listen, which means that seeing it does not prove that the port is open.
TEST(Startup, AServerThatCannotListenIsFatalAfterTheReadyLine) {
    TakenPort taken;
    const std::string port = std::to_string(taken.port);
    struct Case {
        const char* mode;
        bool debugNotices;
    };
    for (const Case& c : {Case{"debug", true}, Case{"release", false}, Case{"test", false}}) {
        SCOPED_TRACE(c.mode);
        auto s = startMurla({.env = {{"CLIENT_ID", "id"},
                                     {"CLIENT_SECRET", "secret"},
                                     {"MURLA_MODE", c.mode},
                                     {"PORT", port}},
                             .tokenFile = kValidTokenFile});
        ASSERT_EQ(waitExit(s.child, kLimit), 1) << s.child.err;
        const std::string& err = s.child.err;
        const std::string failure = "listen tcp :" + port + ": bind: Address already in use";
        auto ready = err.find(plainLine("info", kReadyLine));
        auto fatal = err.find(plainLine("fatal", "HTTP server stopped: " + failure));
        ASSERT_NE(ready, std::string::npos) << err;
        ASSERT_NE(fatal, std::string::npos) << err;
        EXPECT_LT(ready, fatal);
        // The frame's own notice has its prefix in place of the log layout. It appears in debug
        // mode alone and before the fatal line, which carries the same failure text.
        auto notice = err.find("[MURLA-debug] [ERROR] " + failure + "\n");
        if (c.debugNotices) {
            EXPECT_NE(notice, std::string::npos) << err;
            EXPECT_LT(notice, fatal);
            EXPECT_NE(err.find("[MURLA-debug] Listening and serving HTTP on :" + port),
                      std::string::npos);
        } else {
            EXPECT_EQ(err.find("[MURLA-debug]"), std::string::npos) << err;
        }
    }
}

// The text of PORT is not trimmed or cut to its leading digits: " 81" and "81x" do not become 81,
// and 99999 is above the highest port, 65535. The search stops after the port, so the reason that
// follows it is left open.
TEST(Startup, APortThatIsNoPortIsFatal) {
    for (const char* port : {" 81", "99999", "81x"}) {
        SCOPED_TRACE(port);
        auto s = startMurla({.env = {{"CLIENT_ID", "id"},
                                     {"CLIENT_SECRET", "secret"},
                                     {"MURLA_MODE", "release"},
                                     {"PORT", port}},
                             .tokenFile = kValidTokenFile});
        ASSERT_EQ(waitExit(s.child, kLimit), 1) << s.child.err;
        EXPECT_NE(s.child.err.find("HTTP server stopped: listen tcp :" + std::string(port)),
                  std::string::npos)
            << s.child.err;
    }
}

}  // namespace
}  // namespace murla::test
