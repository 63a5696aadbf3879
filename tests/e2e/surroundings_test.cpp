// What the service takes from its surroundings beyond CLIENT_ID and CLIENT_SECRET:
// the secret from a file or a systemd credential, readiness on NOTIFY_SOCKET,
// sockets passed by socket activation, priorities on a journal stream, the port the
// system picked, and the termination signals as PID 1.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notify_socket.h"
#include "process.h"
#include "taken_port.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

// The ceiling for waits on something that has to happen, such as a log line or an exit. The short
// waits further down (20, 100 and 200 ms) do another job: they give something unwanted the time to
// show itself.
constexpr auto kLimit = 20s;

// Left open at its end, without the closing quote, because a reason may follow: the row "no
// credentials" closes it at once, while the refused secret sources add ": CLIENT_SECRET and
// CLIENT_SECRET_FILE are both given; ...".
const std::string kFatalLine = "Please set environment variable CLIENT_ID and CLIENT_SECRET";
// The value and the expiry are both looked for later: answers must hold "stored-token", and the
// readiness status must spell out 2999-01-01T00:00:00Z. A change here has to be made there too.
const std::string kValidTokenFile =
    R"({"access_token":"stored-token","expires_in":2592000,"refresh_token":"r",)"
    R"("BaseTime":"2026-01-01T00:00:00Z","ExpiresTime":"2999-01-01T00:00:00Z"})";

// A running process together with the directory it works in. Members are destroyed in reverse
// order, so the child goes first and its directory after it; keep them declared this way round.
struct Started {
    TempDir dir;
    Child child;
};

// Takes over `dir` and hands it back inside the result, so the directory lasts as long as the
// caller keeps the Started. A caller that needs a path inside it has to build that string before
// the move. The program run may be a wrapper (a shell, unshare, systemd-socket-activate) that gets
// murla as an argument.
Started startIn(TempDir dir, const std::string& exe, std::vector<std::string> args, Env env) {
    // Written before the start, so the service finds its token in the working directory from its
    // first moment.
    writeFile(dir.path + "/token.json", kValidTokenFile);
    ProcessOptions options;
    options.args = std::move(args);
    options.env = baseEnv(std::move(env));
    // dir.path has to be read before the next statement moves `dir` into the result.
    options.workDir = dir.path;
    Started s{std::move(dir), {}};
    s.child = start(exe, options);
    return s;
}

Started startMurla(Env env) {
    return startIn(makeTempDir(), murlaBinary(), {}, std::move(env));
}

// The options of a debug-mode murla on `port`, in `dir` with a valid token there;
// `extra` adds to its settings.
ProcessOptions debugMurlaIn(const TempDir& dir, int port, Env extra = {}) {
    writeFile(dir.path + "/token.json", kValidTokenFile);
    Env env{{"CLIENT_ID", "id"},
            {"CLIENT_SECRET", "s"},
            {"PORT", std::to_string(port)},
            {"MURLA_MODE", "debug"}};
    // Appended without removing a name that is already there, so `extra` should hold only names
    // other than the four above; both callers keep to that.
    env.insert(env.end(), extra.begin(), extra.end());
    ProcessOptions options;
    options.env = baseEnv(std::move(env));
    options.workDir = dir.path;
    return options;
}

// The whole answer to one GET over a fresh connection to 127.0.0.1, or "" when
// nothing listens.
std::string httpGet(int port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without this limit a server that accepts and then stays silent would hang the test; with it,
    // read fails after 20 s and the loop below ends.
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // HTTP/1.0 with no keep-alive asked for: the server closes the connection after its
        // answer, and that close is how the read loop knows the answer is complete.
        const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
        // A request that could not be written in full is given up, and the result is "" just as
        // for a refused connection.
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t n;
            // Ends on 0 (the peer closed) as well as on -1 (an error or the time limit); what came
            // in before that is kept and returned.
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
                answer.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    return answer;
}

// httpGet, tried again while nothing listens yet (for at most 10 s, a guard against
// hangs only).
std::string getOnceListening(int port, const std::string& target) {
    std::string answer;
    for (int i = 0; i < 200 && answer.empty(); ++i) {
        answer = httpGet(port, target);
        if (answer.empty()) std::this_thread::sleep_for(50ms);
    }
    return answer;
}

// The last line of `text`, with its line feed.
std::string lastLine(const std::string& text) {
    // Guards the subtraction below, which would wrap round for a text of 0 or 1 bytes.
    if (text.size() < 2) return text;
    // The search starts one byte before the final line feed, so that one is not found. For
    // "a\nb\n" (4 bytes) it starts at 2, finds the line feed at 1 and returns "b\n"; for "b\n" it
    // finds none and the text is returned whole.
    const std::size_t before = text.rfind('\n', text.size() - 2);
    return before == std::string::npos ? text : text.substr(before + 1);
}

// ---- The client secret's sources

// The sources' rules are the startup suite's; these two rows show the wiring: a secret
// from a file starts the service, and a refused source is told on the fatal line.
TEST(SecretSources, TheSecretReaderDecidesTheStart) {
    TempDir dir = makeTempDir();
    writeFile(dir.path + "/secret", "s3cret\n");
    const std::string path = dir.path + "/secret";
    // Both starts share this port, and the first service still runs on it when the second starts.
    // The expected last line names the secret and not a port in use, so the refusal must come
    // before any failure to bind.
    const Env base = {
        {"CLIENT_ID", "id"}, {"PORT", std::to_string(freePort())}, {"MURLA_MODE", "release"}};
    Env fromFile = base;
    fromFile.emplace_back("CLIENT_SECRET_FILE", path);
    Started good = startMurla(fromFile);
    EXPECT_TRUE(waitForErr(good.child, "Murla is ready to go!", kLimit)) << good.child.err;

    Env both = fromFile;
    both.emplace_back("CLIENT_SECRET", "b");
    Started refused = startMurla(both);
    // The exit is awaited first: only then is the last line of standard error sure to be the last.
    ASSERT_EQ(waitExit(refused.child, kLimit), 1) << refused.child.err;
    EXPECT_TRUE(lastLine(refused.child.err)
                    .ends_with("level=fatal msg=\"" + kFatalLine +
                               ": CLIENT_SECRET and CLIENT_SECRET_FILE are both given; set "
                               "only one\" \n"))
        << refused.child.err;
}

// A secret file that users other than the service's own (and its group) may read is
// warned of once, by name and mode, and still used.
TEST(SecretSources, AFileReadableByOthersIsWarnedOfAndUsed) {
    // The rows turn on the read bit for others (04) alone: 0640 lets the group read and is quiet,
    // 0604 shuts the group out and is warned of.
    const struct {
        mode_t mode;
        bool warned;
    } rows[] = {{0400, false}, {0600, false}, {0440, false}, {0640, false},
                {0644, true},  {0444, true},  {0604, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        TempDir dir = makeTempDir();
        const std::string path = dir.path + "/secret";
        writeFile(path, "s3cret\n");
        // Set after the content is written, since an owner other than root could not open a 0400
        // file for writing. chmod also gives the exact mode, whatever the umask.
        ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
        Started s = startMurla({{"CLIENT_ID", "id"},
                                {"CLIENT_SECRET_FILE", path},
                                {"PORT", std::to_string(freePort())},
                                {"MURLA_MODE", "release"}});
        ASSERT_TRUE(waitForErr(s.child, "Murla is ready to go!", kLimit)) << s.child.err;
        char mode[8];
        // Four octal digits with a leading zero, as the warning prints them: 0644 becomes "0644".
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(row.mode));
        const std::string warning = "level=warning msg=\"CLIENT_SECRET_FILE " + path +
                                    " is readable by other users (mode " + mode +
                                    "): give it to the service's user with mode 0400\"";
        const std::size_t at = s.child.err.find(warning);
        EXPECT_EQ(at != std::string::npos, row.warned) << s.child.err;
        // Searching again from one byte past the first match finds only a second copy of the
        // warning.
        if (at != std::string::npos) {
            EXPECT_EQ(s.child.err.find(warning, at + 1), std::string::npos) << "said twice";
        }
    }
}

// The secret's text differs from its file's name, so a log line that mentions the path cannot be
// mistaken for a leak of the value.
TEST(SecretSources, FileSecretIsNeverLogged) {
    TempDir dir = makeTempDir();
    writeFile(dir.path + "/secret", "file-secret-value\n");
    // Built before `dir` is moved into startIn; a moved-from directory need not keep its path.
    const std::string path = dir.path + "/secret";
    Started s = startIn(
        std::move(dir), murlaBinary(), {},
        {{"CLIENT_ID", "id"}, {"CLIENT_SECRET_FILE", path}, {"PORT", std::to_string(freePort())}});
    ASSERT_TRUE(waitForErr(s.child, "Murla is ready to go!", kLimit)) << s.child.err;
    EXPECT_EQ(s.child.err.find("file-secret-value"), std::string::npos);
}

// Every setting that cannot be read ends the start with MURLA_CONFIG_EXIT_STATUS when it
// is set, with its own status otherwise, and the same last line either way; a port that
// is well formed but cannot be had stays 1, for the service manager to retry.
TEST(ConfigExitStatus, EverySettingThatCannotBeReadAndNothingElse) {
    // Keeps its port occupied for the whole test, so that both "in use" rows fail to bind on every
    // start.
    const TakenPort taken;
    // Picked once, ahead of the table, because the "listen address" row repeats the port in its
    // expected text.
    const std::string port = std::to_string(freePort());
    struct Row {
        const char* name;
        Env env;
        std::string lastLine;  // what the last line of standard error ends with
        int status;            // MURLA_CONFIG_EXIT_STATUS unset
        int statusSet;         // MURLA_CONFIG_EXIT_STATUS=78
    };
    const std::string fatal = "level=fatal msg=\"";
    // Seven rows are settings that cannot be read and give 78 when the status is set; the two rows
    // with an occupied port give 1 either way. The run mode differs twice: its own status is 2,
    // and its line has no "level=fatal" form.
    const std::vector<Row> rows = {
        {"no credentials", {{"CLIENT_ID", ""}}, fatal + kFatalLine + "\" \n", 1, 78},
        {"admin address",
         {{"MURLA_ADMIN_ADDRESS", "localhost:8082x"}},
         fatal + "MURLA_ADMIN_ADDRESS \\\"localhost:8082x\\\" is not host:port: the port must be a "
                 "decimal number from 0 to 65535\" \n",
         1,
         78},
        {"required header",
         {{"MURLA_REQUIRE_HEADER", "nocolon"}},
         fatal + "MURLA_REQUIRE_HEADER is not \\\"Name: value\\\" (a header name, a colon and a "
                 "non-empty value)\" \n",
         1,
         78},
        {"run mode", {{"MURLA_MODE", "bogus"}}, "murla mode unknown: bogus\n", 2, 78},
        {"listen address",
         {{"MURLA_LISTEN_ADDRESS", "not-an-address"}},
         fatal + "HTTP server stopped: listen tcp not-an-address:" + port +
             ": invalid host (an IP address is needed)\" \n",
         1,
         78},
        {"port past 65535",
         {{"PORT", "99999"}},
         fatal + "HTTP server stopped: listen tcp :99999: invalid port\" \n",
         1,
         78},
        {"port that names no service",
         {{"PORT", "no-such-service"}},
         fatal + "HTTP server stopped: listen tcp :no-such-service: unknown port\" \n",
         1,
         78},
        {"port in use",
         {{"PORT", std::to_string(taken.port)}},
         fatal + "HTTP server stopped: listen tcp :" + std::to_string(taken.port) +
             ": bind: Address already in use\" \n",
         1,
         1},
        {"admin port in use",
         {{"MURLA_ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(taken.port)}},
         fatal + "Admin listener: listen tcp 127.0.0.1:" + std::to_string(taken.port) +
             ": bind: Address already in use\" \n",
         1,
         1},
    };
    for (const Row& row : rows) {
        // Each row runs with the status unset and then set, against the same expected last line,
        // so the setting is shown to change the exit status and nothing in the message.
        for (const bool set : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (set ? ", status set" : ", status unset"));
            Env env = {{"CLIENT_ID", "id"},
                       {"CLIENT_SECRET", "s"},
                       {"PORT", port},
                       {"MURLA_MODE", "release"}};
            for (const auto& [name, value] : row.env) {
                // A row's value replaces the default instead of joining it, so no name is given
                // twice. The "port past 65535" row, for example, drops the free PORT and adds
                // 99999; a name without a default, such as MURLA_ADMIN_ADDRESS, removes nothing.
                std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
                env.emplace_back(name, value);
            }
            if (set) env.emplace_back("MURLA_CONFIG_EXIT_STATUS", "78");
            Started s = startMurla(env);
            EXPECT_EQ(waitExit(s.child, kLimit), set ? row.statusSet : row.status) << s.child.err;
            // Compared at the end only, as a log line opens with a time stamp that differs from
            // run to run.
            EXPECT_TRUE(lastLine(s.child.err).ends_with(row.lastLine)) << s.child.err;
        }
    }
}

// ---- Listening

TEST(ChosenPort, PortZeroIsLoggedAndAnswers) {
    // With PORT=0 the system picks the port, so the log line is the one place the test can learn
    // it from.
    Started s = startMurla(
        {{"CLIENT_ID", "id"}, {"CLIENT_SECRET", "s"}, {"PORT", "0"}, {"MURLA_MODE", "release"}});
    ASSERT_TRUE(waitForErr(s.child, "Listening on port ", kLimit)) << s.child.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(s.child.err, match,
                                  std::regex(R"re(level=info msg="Listening on port (\d+)" \n)re")))
        << s.child.err;
    const int port = std::stoi(match[1]);
    EXPECT_GT(port, 0);
    // Asked once, without a retry: by the time the chosen port is logged it must already be
    // answering.
    EXPECT_NE(httpGet(port, "/api/token").find("stored-token"), std::string::npos);

    // A port that was asked for is known already: no line for it.
    Started fixed = startMurla({{"CLIENT_ID", "id"},
                                {"CLIENT_SECRET", "s"},
                                {"PORT", std::to_string(freePort())},
                                {"MURLA_MODE", "release"}});
    ASSERT_TRUE(waitForErr(fixed.child, "Murla is ready to go!", kLimit));
    // A line that should not come cannot be waited for, so the service gets 200 ms after its ready
    // line to write one before standard error is read again.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(readErr(fixed.child).find("Listening on port"), std::string::npos);
}

TEST(ListenAddress, LoopbackOnlyWhenAsked) {
    // Used again for the last start of this test, while the first service still holds it: the bad
    // address has to be refused on its own account, not because of a port in use.
    const int port = freePort();
    Started s = startMurla({{"CLIENT_ID", "id"},
                            {"CLIENT_SECRET", "s"},
                            {"PORT", std::to_string(port)},
                            {"MURLA_LISTEN_ADDRESS", "127.0.0.1"}});
    // The line feed belongs to the match: without it, port 1234 would also be found in a line
    // about port 12345.
    ASSERT_TRUE(waitForErr(
        s.child, "Listening and serving HTTP on 127.0.0.1:" + std::to_string(port) + "\n", kLimit))
        << s.child.err;
    // With retries, as this test does not count on the port being open when the line above is
    // written.
    EXPECT_NE(getOnceListening(port, "/").find("200 OK"), std::string::npos);

    // localhost, as operators write it, for the service port and the admin port alike.
    const int localPort = freePort();
    // The admin port is 0, so the system picks it, and the wait below can match the address only
    // up to the colon.
    Started local = startMurla({{"CLIENT_ID", "id"},
                                {"CLIENT_SECRET", "s"},
                                {"PORT", std::to_string(localPort)},
                                {"MURLA_LISTEN_ADDRESS", "localhost"},
                                {"MURLA_ADMIN_ADDRESS", "localhost:0"}});
    ASSERT_TRUE(waitForErr(local.child, "Admin endpoints on http://localhost:", kLimit))
        << local.child.err;
    ASSERT_TRUE(waitForErr(
        local.child, "Listening and serving HTTP on localhost:" + std::to_string(localPort) + "\n",
        kLimit))
        << local.child.err;
    EXPECT_NE(getOnceListening(localPort, "/").find("200 OK"), std::string::npos);

    Started bad = startMurla({{"CLIENT_ID", "id"},
                              {"CLIENT_SECRET", "s"},
                              {"PORT", std::to_string(port)},
                              {"MURLA_LISTEN_ADDRESS", "not-an-address"}});
    ASSERT_EQ(waitExit(bad.child, kLimit), 1);
    EXPECT_NE(
        bad.child.err.find("msg=\"HTTP server stopped: listen tcp not-an-address:" +
                           std::to_string(port) + ": invalid host (an IP address is needed)\""),
        std::string::npos)
        << bad.child.err;
}

// ---- Socket activation

TEST(SocketActivation, ServesOnThePassedUnixSocket) {
    TempDir dir = makeTempDir();
    // Copied out before `dir` moves into startIn; the test needs the path both to connect and to
    // check the log.
    const std::string socketPath = dir.path + "/murla.sock";
    // The tool binds the socket itself and starts murla only when the first connection arrives, so
    // the connect below is what launches the service. It hands on only a few variables by itself:
    // -E NAME passes one on from its own environment, -E NAME=value sets one.
    Started s = startIn(std::move(dir), "/usr/bin/systemd-socket-activate",
                        {"-l", socketPath, "-E", "CLIENT_ID", "-E", "CLIENT_SECRET", "-E",
                         "HTTPS_PROXY", "-E", "MURLA_MODE=debug", murlaBinary()},
                        {{"CLIENT_ID", "id"}, {"CLIENT_SECRET", "s"}});
    // Waits up to 10 s (400 times 25 ms) for the tool to create the socket's path.
    for (int i = 0; i < 400 && !std::filesystem::exists(socketPath); ++i) {
        std::this_thread::sleep_for(25ms);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The extra byte copies the terminating zero. The path, with that zero, has to fit sun_path,
    // which is 108 bytes on Linux.
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Succeeds before murla runs: the connection waits in the listening socket's queue until the
    // service, started because of it, accepts it.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    const std::string request = "GET /api/token HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        answer.append(buffer, std::size_t(n));
    ::close(fd);
    EXPECT_NE(answer.find("\"Token\":\"stored-token\""), std::string::npos) << answer;
    // A Unix peer has no IP address, so the access log shows "unix" in that column. The line is
    // waited for, since the answer may reach the client before the line is written.
    ASSERT_TRUE(waitForOut(s.child, " | unix |   GET     /api/token\n", kLimit)) << s.child.out;
    EXPECT_NE(s.child.err.find("Listening and serving HTTP on unix:" + socketPath + "\n"),
              std::string::npos)
        << s.child.err;
    // Passed sockets stand in for PORT: none of its notices.
    EXPECT_EQ(s.child.err.find("Environment variable PORT"), std::string::npos);
}

TEST(SocketActivation, ADescriptorThatIsNoSocketCannotBeServed) {
    // The shell sets LISTEN_PID to its own process ID, and exec keeps that ID, so murla finds
    // itself addressed. Passed descriptors begin at 3; here /dev/null is put there, open but no
    // socket. With sh -c, the argument after the script becomes $0, here murla's path.
    Started s = startIn(makeTempDir(), "/bin/sh",
                        {"-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" 3</dev/null", murlaBinary()},
                        {{"CLIENT_ID", "id"}, {"CLIENT_SECRET", "s"}});
    ASSERT_EQ(waitExit(s.child, kLimit), 1);
    EXPECT_NE(s.child.err.find("msg=\"HTTP server stopped: socket activation: descriptor 3 is "
                               "not a listening stream socket\""),
              std::string::npos)
        << s.child.err;
}

// ---- Readiness

// Started without standard output or error, the service still answers and lives on:
// no socket of its own takes the missing descriptor and gets the log lines.
TEST(StandardStreams, AClosedOneIsNoPlaceForSocketsOrLogLines) {
    for (const int closed : {1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        const int port = freePort();
        // Declared before the child and so destroyed after it; the service works in this directory
        // throughout.
        const TempDir dir = makeTempDir();
        ProcessOptions options = debugMurlaIn(dir, port);
        options.closedDescriptors = {closed};
        Child child = start(murlaBinary(), options);
        std::string first;
        const auto giveUp = std::chrono::steady_clock::now() + kLimit;
        // Three ways out: an answer, the time limit, or the child's exit. waitExit gives a value
        // only when the child has ended, so it is both the pause between tries and an early stop
        // if the service dies, even with status 0.
        while (first.empty() && std::chrono::steady_clock::now() < giveUp &&
               !waitExit(child, 20ms)) {
            first = httpGet(port, "/api/token");
        }
        EXPECT_NE(first.find("stored-token"), std::string::npos) << first;
        // The first answer wrote the first access-log line; the second shows the
        // process outlived it.
        EXPECT_NE(httpGet(port, "/api/token").find("stored-token"), std::string::npos);
        // No value after 100 ms means that the process is still running.
        EXPECT_EQ(waitExit(child, 100ms), std::nullopt);
    }
}

// Whether `line` ends with `before` and then `length` bytes of `c`.
bool endsWithRun(std::string_view line, std::string_view before, char c, std::size_t length) {
    // Keeps the subtractions below from wrapping round on a short line.
    if (line.size() < before.size() + length) return false;
    const std::string_view run = line.substr(line.size() - length);
    // `before` has to touch the run, so its length is checked exactly as long as `before` does not
    // itself end in `c`. With "/" in front, one letter too few puts the slash into the run, and
    // one too many leaves a letter where the slash should be.
    return line.substr(0, line.size() - length).ends_with(before) &&
           run.find_first_not_of(c) == std::string_view::npos;
}

// Standard output and standard error on one pipe (as the journal's stream is under the
// unit), read slowly: long access-log lines written by several io threads at once, and
// long debug notices written beside them, each arrive whole, in both access-log modes
// and both of its formats.
TEST(StandardStreams, LinesSharingOnePipeArriveWhole) {
    constexpr int kClients = 6;
    constexpr int kRounds = 20;
    // A write to a pipe is only sure to stay in one piece up to PIPE_BUF (4096 bytes on Linux).
    // Lines of 20,000 bytes therefore stay whole only if the service itself keeps its writers
    // apart.
    constexpr std::size_t kRun = 20'000;  // far past PIPE_BUF
    // 6 clients times 20 rounds: 120 access-log lines and as many notices for each combination of
    // settings.
    constexpr std::size_t kEach = kClients * kRounds;
    // The run of `letter` is the whole path of a whole access-log line.
    const auto isAccessLine = [](std::string_view line, bool json, char letter) {
        // An absent status fails the position check too, as find then returns npos, the greatest
        // value there is.
        if (!json) {
            return line.starts_with("[MURLA] ") && line.find(" | 404 | ") < 40 &&
                   endsWithRun(line, "   GET     /", letter, kRun);
        }
        // The size limit in the check below leaves 200 bytes for everything besides the path, so
        // two long lines run together cannot pass as one.
        const std::string path = "\"path\":\"/" + std::string(kRun, letter) + "\",\"bytes\":18}";
        return line.starts_with("{\"time\":\"") && line.find(",\"status\":404,") < 50 &&
               line.ends_with(path) && line.size() < kRun + 200;
    };
    for (const auto& [format, buffered] :
         {std::pair{"text", ""}, {"text", "1"}, {"json", ""}, {"json", "1"}}) {
        const bool json = std::string_view(format) == "json";
        SCOPED_TRACE(std::string("MURLA_ACCESS_LOG_FORMAT=") + format +
                     " MURLA_ACCESS_LOG_BUFFERED=" + buffered);
        const int port = freePort();
        const TempDir dir = makeTempDir();
        ProcessOptions options = debugMurlaIn(
            dir, port,
            {{"MURLA_ACCESS_LOG_BUFFERED", buffered}, {"MURLA_ACCESS_LOG_FORMAT", format}});
        // Standard error goes into the same pipe as standard output, which is why the ready line
        // is awaited with waitForOut here and not with waitForErr.
        options.errorsOnOutput = true;
        Child child = start(murlaBinary(), options);
        ASSERT_TRUE(waitForOut(child, "Murla is ready to go!", kLimit)) << child.out;
        ASSERT_FALSE(getOnceListening(port, "/").empty());

        // Each client's paths are a run of a letter of its own: a 404 with an access-log
        // line, and a redirect with a debug notice.
        std::atomic<int> finished = 0;
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([port, i, &finished] {
                for (int round = 0; round < kRounds; ++round) {
                    // Client 2, for example, asks for a path of 20,000 "c" and then for a query of
                    // 20,000 "C". Small letters thus mark access-log lines and capitals mark
                    // notices, each traceable to one client.
                    httpGet(port, "/" + std::string(kRun, static_cast<char>('a' + i)));
                    httpGet(port, "/api/token/?" + std::string(kRun, static_cast<char>('A' + i)));
                }
                ++finished;
            });
        }
        // Read a little at a time, the pipe stays nearly full: every writer waits in the
        // middle of its line, and another's bytes could come in between.
        while (finished < kClients) {
            char bytes[4096];
            const ssize_t n = ::read(child.outFd, bytes, sizeof bytes);
            if (n > 0) child.out.append(bytes, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(200us);
        }
        for (std::thread& client : clients)
            client.join();
        // A buffered line goes out at the end of its loop's turn.
        waitExit(child, 200ms);

        std::size_t accessLines = 0;
        std::size_t notices = 0;
        std::istringstream lines(readOut(child));
        // A line passes as short only if it has under 1000 bytes and no letter from a to f sixteen
        // times in a row, so even a small fragment of a run is caught. The letter range fits six
        // clients; a higher kClients needs a wider one.
        for (std::string line; std::getline(lines, line);) {
            // The start's lines; a piece of a long line would hold part of its run.
            bool whole =
                line.size() < 1000 && !std::regex_search(line, std::regex("([a-fA-F])\\1{15}"));
            for (int i = 0; i < kClients && !whole; ++i) {
                const char letter = static_cast<char>('a' + i);
                const char capital = static_cast<char>('A' + i);
                if (isAccessLine(line, json, letter)) {
                    whole = true;
                    ++accessLines;
                } else if (line.starts_with("[MURLA-debug] redirecting request 301: /api/token/ "
                                            "--> /api/token?") &&
                           endsWithRun(line, "?", capital, kRun)) {
                    whole = true;
                    ++notices;
                }
            }
            EXPECT_TRUE(whole) << line.substr(0, 100) << "...";
        }
        // The loop shows that what arrived was whole; the counts show that nothing was lost or
        // written twice.
        EXPECT_EQ(accessLines, kEach);
        EXPECT_EQ(notices, kEach);
    }
}

TEST(Readiness, ReadyOnlyOnceThePortAnswers) {
    const TempDir notifyDir = makeTempDir();
    // Created before the service starts, so the socket is there for its first message.
    const NotifySocket notify(notifyDir.path + "/notify");
    const int port = freePort();
    // TZ is fixed because the expected expiry below is written in UTC.
    Started s = startMurla({{"CLIENT_ID", "id"},
                            {"CLIENT_SECRET", "s"},
                            {"PORT", std::to_string(port)},
                            {"NOTIFY_SOCKET", notify.path},
                            {"TZ", "UTC0"}});
    const std::string expiry = "token expires 2999-01-01T00:00:00Z";
    // The messages are checked in order: the token's status comes first, and only the next one
    // carries READY=1.
    EXPECT_EQ(notify.next(), "STATUS=" + expiry);
    const std::optional<std::string> ready = notify.next();
    // Stops the test here if no second message came, since the next check dereferences the
    // optional.
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(*ready,
              "READY=1\nSTATUS=Serving HTTP on [::]:" + std::to_string(port) + "; " + expiry);
    // No retry: the port must answer the moment readiness is told.
    EXPECT_NE(httpGet(port, "/").find("200 OK"), std::string::npos);
}

// ---- Journal priorities

struct Streams {
    std::string err;
    std::string out;
};

// Device and inode number in decimal with a colon between, the form systemd gives JOURNAL_STREAM.
// A process compares it with its own descriptor's stat to learn whether it writes to the journal.
std::string streamName(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

enum class Named { ErrFile, OtherFile };

// murla with standard error (and, when `shared`, standard output) in a file and
// JOURNAL_STREAM naming that file or another one; one request, then SIGKILL.
Streams runWithJournal(Named named, bool shared, bool serving, Env settings) {
    TempDir dir = makeTempDir();
    const std::string errPath = dir.path + "/err";
    const std::string outPath = shared ? errPath : dir.path + "/out";
    // The files have to exist before the start, as JOURNAL_STREAM needs the inode number in
    // advance. The shell then opens them with >>, which keeps the same file and inode.
    writeFile(errPath, "");
    writeFile(outPath, "");
    writeFile(dir.path + "/other", "");
    const std::string journal = streamName(named == Named::ErrFile ? errPath : dir.path + "/other");
    const int port = freePort();
    settings.emplace_back("PORT", std::to_string(port));
    settings.emplace_back("JOURNAL_STREAM", journal);
    // Release mode is only a default: the case with the refused run mode brings its own
    // MURLA_MODE, which must not be joined by a second one.
    if (std::none_of(settings.begin(), settings.end(),
                     [](const auto& entry) { return entry.first == "MURLA_MODE"; })) {
        settings.emplace_back("MURLA_MODE", "release");
    }
    // Appending matters when both streams share a file: each is opened separately, and without it
    // they would write over one another from offset 0. exec replaces the shell, so the later
    // SIGKILL hits murla itself. Standard error is in the file, so s.child.err is of no use here.
    Started s = startIn(std::move(dir), "/bin/sh",
                        {"-c", "exec \"$0\" 2>>\"$1\" >>\"$2\"", murlaBinary(), errPath, outPath},
                        settings);
    if (serving) {
        std::string answer;
        for (int i = 0; i < 400 && answer.empty(); ++i) {
            answer = httpGet(port, "/api/token");
            if (answer.empty()) std::this_thread::sleep_for(25ms);
        }
        EXPECT_NE(answer.find("200 OK"), std::string::npos);
        // The access-log line may follow the answer, so it is awaited in the file before the kill,
        // which would otherwise cut it off.
        for (int i = 0; i < 400 && readWhole(outPath).find("/api/token") == std::string::npos;
             ++i) {
            std::this_thread::sleep_for(25ms);
        }
        // SIGKILL leaves the service no chance to write closing lines. When `serving` is false no
        // signal is sent: those settings are expected to end the process by themselves.
        sendSignal(s.child, SIGKILL);
    }
    waitExit(s.child, kLimit);
    // The files are read while `s`, and with it their directory, still exists.
    return {readWhole(errPath), shared ? "" : readWhole(outPath)};
}

TEST(JournalPriorities, EachLineLeadsWithItsPriorityOnTheJournalOnly) {
    const Env serving = {{"CLIENT_ID", "id"}, {"CLIENT_SECRET", "s"}};
    {
        SCOPED_TRACE("standard error is the journal, standard output is not");
        const Streams streams = runWithJournal(Named::ErrFile, false, true, serving);
        // Each record has to carry its own <6>, the syslog number for info, right at the start of
        // its line.
        EXPECT_TRUE(std::regex_search(
            streams.err, std::regex(R"(^<6>time="[^"]+" level=info msg="Loading token from )"
                                    R"(local file" \n<6>time="[^"]+" level=info msg="Murla is )"
                                    R"(ready to go!" \n$)")))
            << streams.err;
        EXPECT_TRUE(streams.out.starts_with("[MURLA] ")) << streams.out;
    }
    {
        SCOPED_TRACE("both streams are the journal");
        const Streams streams = runWithJournal(Named::ErrFile, true, true, serving);
        // The access log goes to standard output, so it gets a priority only here, where that
        // stream is the journal too; in the case above it starts bare with "[MURLA] ".
        EXPECT_NE(streams.err.find("\n<6>[MURLA] "), std::string::npos) << streams.err;
        for (std::size_t at = 0; at < streams.err.size(); at = streams.err.find('\n', at) + 1) {
            EXPECT_EQ(streams.err.compare(at, 3, "<6>"), 0) << streams.err;
        }
    }
    {
        SCOPED_TRACE("the fatal line at <2>");
        const Streams streams = runWithJournal(Named::ErrFile, false, false, {});
        // Priorities follow each line's level: info lines before the failure have <6>, and the
        // fatal line has <2>, critical in syslog's numbering.
        EXPECT_NE(streams.err.find("<6>time="), std::string::npos) << streams.err;
        EXPECT_NE(streams.err.find("\n<2>time=\""), std::string::npos) << streams.err;
        EXPECT_TRUE(lastLine(streams.err).starts_with("<2>")) << streams.err;
    }
    {
        SCOPED_TRACE("the run mode's refusal at <3>, its text unchanged");
        const Streams streams =
            runWithJournal(Named::ErrFile, false, false, {{"MURLA_MODE", "bogus"}});
        // Compared whole: the three bytes of the prefix are all that sets it apart from the line
        // ConfigExitStatus expects.
        EXPECT_EQ(streams.err, "<3>murla mode unknown: bogus\n");
    }
    {
        SCOPED_TRACE("JOURNAL_STREAM names another file: bytes as always");
        // A JOURNAL_STREAM inherited from a parent may name a stream that is no longer this
        // process's own, so the variable being set must not be enough to switch the prefixes on.
        const Streams streams = runWithJournal(Named::OtherFile, true, true, serving);
        EXPECT_TRUE(streams.err.starts_with("time=\"")) << streams.err;
        EXPECT_EQ(streams.err.find('<'), std::string::npos) << streams.err;
    }
}

// ---- PID 1

// Whether `pid` catches `signal`, from the SigCgt mask in /proc.
bool catches(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("SigCgt:")) {
            // The mask is hexadecimal, and signal n is bit n - 1: SIGTERM (15) is 0x4000 and
            // SIGINT (2) is 0x2. stoull skips the tab after the colon. A process that is gone has
            // no status file and gives false.
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (signal - 1)) & 1u;
        }
    }
    return false;
}

// The process ID of the first child listed in /proc, or -1 when none can be read.
pid_t onlyChild(pid_t pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    pid_t child = -1;
    children >> child;
    return child;
}

TEST(AsInit, TerminationSignalsEndItWithTheirStatus) {
    if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root";
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const int port = freePort();
        // With --fork, unshare stays outside and its child, murla, becomes PID 1 of the new
        // namespace. s.child.pid is therefore unshare's, and murla has to be looked up as its
        // child; --kill-child ends murla if unshare dies first.
        Started s = startIn(makeTempDir(), "/usr/bin/unshare",
                            {"--pid", "--fork", "--kill-child", murlaBinary()},
                            {{"CLIENT_ID", "id"},
                             {"CLIENT_SECRET", "s"},
                             {"PORT", std::to_string(port)},
                             {"MURLA_MODE", "release"}});
        ASSERT_TRUE(waitForErr(s.child, "Murla is ready to go!", kLimit)) << s.child.err;
        const pid_t init = onlyChild(s.child.pid);
        // Also protects the kill below: -1 would signal every process root may reach, and 0 the
        // test's own process group.
        ASSERT_GT(init, 0);
        // The kernel drops a signal sent to a namespace's PID 1 when it has no handler for it, so
        // without these handlers neither signal would end the service.
        EXPECT_TRUE(catches(init, SIGTERM));
        EXPECT_TRUE(catches(init, SIGINT));
        ASSERT_EQ(::kill(init, signal), 0);
        // 143 for SIGTERM (128 + 15) and 130 for SIGINT (128 + 2), the statuses a shell reports
        // for such an end; unshare passes murla's exit status on.
        EXPECT_EQ(waitExit(s.child, kLimit), 128 + signal) << s.child.err;
    }
}

// An ordinary process is ended by the default action of both signals, so the handlers are for PID
// 1 only. No wrapper is used here, and s.child.pid is murla itself.
TEST(AsInit, ElsewhereNoHandlerIsInstalled) {
    Started s = startMurla(
        {{"CLIENT_ID", "id"}, {"CLIENT_SECRET", "s"}, {"PORT", std::to_string(freePort())}});
    ASSERT_TRUE(waitForErr(s.child, "Murla is ready to go!", kLimit));
    EXPECT_FALSE(catches(s.child.pid, SIGTERM));
    EXPECT_FALSE(catches(s.child.pid, SIGINT));
}

}  // namespace
}  // namespace murla::test
