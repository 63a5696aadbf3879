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

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr auto kLimit = 20s;

const std::string kFatalLine = "Please set environment variable CLIENT_ID and CLIENT_SECRET";
const std::string kValidTokenFile =
    R"({"access_token":"stored-token","expires_in":2592000,"refresh_token":"r",)"
    R"("BaseTime":"2026-01-01T00:00:00Z","ExpiresTime":"2999-01-01T00:00:00Z"})";

struct Started {
    TempDir dir;
    Child child;
};

Started startIn(TempDir dir, const std::string& exe, std::vector<std::string> args, Env env) {
    writeFile(dir.path + "/token.json", kValidTokenFile);
    ProcessOptions options;
    options.args = std::move(args);
    options.env = baseEnv(std::move(env));
    options.workDir = dir.path;
    Started s{std::move(dir), {}};
    s.child = start(exe, options);
    return s;
}

Started startMurla(Env env) {
    return startIn(makeTempDir(), murlaBinary(), {}, std::move(env));
}

// The whole answer to one GET over a fresh connection to 127.0.0.1, or "" when
// nothing listens.
std::string httpGet(int port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
                answer.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    return answer;
}

// The last line of `text`, with its line feed.
std::string lastLine(const std::string& text) {
    if (text.size() < 2) return text;
    const std::size_t before = text.rfind('\n', text.size() - 2);
    return before == std::string::npos ? text : text.substr(before + 1);
}

// ---- The client secret's sources

TEST(SecretSources, ExactlyOneSourceGivesTheSecret) {
    struct Case {
        const char* name;
        // Files in the working directory (name, content); "dir/" makes a directory.
        std::vector<std::pair<std::string, std::string>> files;
        Env env;             // "@" in a value stands for the working directory
        std::string reason;  // after the fatal line and ": "; empty: the start succeeds
    };
    const std::vector<Case> kCases = {
        {"file, trailing line feed dropped",
         {{"secret", "s3cret\n"}},
         {{"CLIENT_SECRET_FILE", "@/secret"}},
         ""},
        {"file without a line feed",
         {{"secret", "s3cret"}},
         {{"CLIENT_SECRET_FILE", "@/secret"}},
         ""},
        {"credential",
         {{"creds/client_secret", "s3cret\n"}},
         {{"CREDENTIALS_DIRECTORY", "@/creds"}},
         ""},
        {"credential directory without the file: CLIENT_SECRET serves",
         {{"creds/other", "x"}},
         {{"CREDENTIALS_DIRECTORY", "@/creds"}, {"CLIENT_SECRET", "s3cret"}},
         ""},
        {"missing file",
         {},
         {{"CLIENT_SECRET_FILE", "@/none"}},
         "CLIENT_SECRET_FILE @/none: no such file or directory"},
        {"empty file",
         {{"secret", ""}},
         {{"CLIENT_SECRET_FILE", "@/secret"}},
         "CLIENT_SECRET_FILE @/secret is empty"},
        {"only a line feed",
         {{"secret", "\n"}},
         {{"CLIENT_SECRET_FILE", "@/secret"}},
         "CLIENT_SECRET_FILE @/secret is empty"},
        {"a directory",
         {{"secret/", ""}},
         {{"CLIENT_SECRET_FILE", "@/secret"}},
         "CLIENT_SECRET_FILE @/secret: not a regular file"},
        {"empty credential",
         {{"creds/client_secret", ""}},
         {{"CREDENTIALS_DIRECTORY", "@/creds"}},
         "credential @/creds/client_secret is empty"},
        {"secret and file",
         {{"secret", "a"}},
         {{"CLIENT_SECRET", "b"}, {"CLIENT_SECRET_FILE", "@/secret"}},
         "CLIENT_SECRET and CLIENT_SECRET_FILE are both given; set only one"},
        {"secret and credential",
         {{"creds/client_secret", "a"}},
         {{"CLIENT_SECRET", "b"}, {"CREDENTIALS_DIRECTORY", "@/creds"}},
         "CLIENT_SECRET and the credential client_secret are both given; set only one"},
        {"all three",
         {{"secret", "a"}, {"creds/client_secret", "a"}},
         {{"CLIENT_SECRET", "b"},
          {"CLIENT_SECRET_FILE", "@/secret"},
          {"CREDENTIALS_DIRECTORY", "@/creds"}},
         "CLIENT_SECRET, CLIENT_SECRET_FILE and the credential client_secret are all given; "
         "set only one"},
    };
    for (const Case& row : kCases) {
        SCOPED_TRACE(row.name);
        TempDir dir = makeTempDir();
        const std::string where = dir.path;  // `dir` moves into the run below
        const auto expand = [&](std::string text) {
            return std::regex_replace(text, std::regex("@"), where);
        };
        for (const auto& [name, content] : row.files) {
            const std::filesystem::path path = dir.path + "/" + name;
            if (name.ends_with('/')) {
                std::filesystem::create_directories(path);
                continue;
            }
            std::filesystem::create_directories(path.parent_path());
            writeFile(path.string(), content);
        }
        Env env = {
            {"CLIENT_ID", "id"}, {"PORT", std::to_string(freePort())}, {"MURLA_MODE", "release"}};
        for (const auto& [name, value] : row.env)
            env.emplace_back(name, expand(value));
        Started s = startIn(std::move(dir), murlaBinary(), {}, env);
        if (row.reason.empty()) {
            EXPECT_TRUE(waitForErr(s.child, "Murla is ready to go!", kLimit)) << s.child.err;
            EXPECT_EQ(s.child.err.find("fatal"), std::string::npos) << s.child.err;
            continue;
        }
        ASSERT_EQ(waitExit(s.child, kLimit), 1) << s.child.err;
        const std::string expected =
            "level=fatal msg=\"" + kFatalLine + ": " + expand(row.reason) + "\" \n";
        EXPECT_TRUE(lastLine(s.child.err).ends_with(expected)) << s.child.err;
    }
}

TEST(SecretSources, FileSecretIsNeverLogged) {
    TempDir dir = makeTempDir();
    writeFile(dir.path + "/secret", "file-secret-value\n");
    const std::string path = dir.path + "/secret";
    Started s = startIn(
        std::move(dir), murlaBinary(), {},
        {{"CLIENT_ID", "id"}, {"CLIENT_SECRET_FILE", path}, {"PORT", std::to_string(freePort())}});
    ASSERT_TRUE(waitForErr(s.child, "Murla is ready to go!", kLimit)) << s.child.err;
    EXPECT_EQ(s.child.err.find("file-secret-value"), std::string::npos);
}

TEST(ConfigExitStatus, ReplacesOneForSettingsOnly) {
    struct Case {
        const char* value;
        int status;
    };
    const Case kCases[] = {{"78", 78}, {"255", 255}, {"0", 1}, {"256", 1}, {"x", 1}, {"", 1}};
    for (const Case& row : kCases) {
        Started s = startMurla({{"MURLA_CONFIG_EXIT_STATUS", row.value}});
        EXPECT_EQ(waitExit(s.child, kLimit), row.status) << row.value;
        EXPECT_TRUE(lastLine(s.child.err).find(kFatalLine + "\" \n") != std::string::npos)
            << s.child.err;
    }
    // A server that cannot listen is no configuration error: still 1, and retried.
    Started taken = startMurla({{"CLIENT_ID", "id"},
                                {"CLIENT_SECRET", "s"},
                                {"PORT", "99999"},
                                {"MURLA_CONFIG_EXIT_STATUS", "78"}});
    EXPECT_EQ(waitExit(taken.child, kLimit), 1) << taken.child.err;
}

// ---- Listening

TEST(ChosenPort, PortZeroIsLoggedAndAnswers) {
    Started s = startMurla(
        {{"CLIENT_ID", "id"}, {"CLIENT_SECRET", "s"}, {"PORT", "0"}, {"MURLA_MODE", "release"}});
    ASSERT_TRUE(waitForErr(s.child, "Listening on port ", kLimit)) << s.child.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(s.child.err, match,
                                  std::regex(R"re(level=info msg="Listening on port (\d+)" \n)re")))
        << s.child.err;
    const int port = std::stoi(match[1]);
    EXPECT_GT(port, 0);
    EXPECT_NE(httpGet(port, "/api/token").find("stored-token"), std::string::npos);

    // A port that was asked for is known already: no line for it.
    Started fixed = startMurla({{"CLIENT_ID", "id"},
                                {"CLIENT_SECRET", "s"},
                                {"PORT", std::to_string(freePort())},
                                {"MURLA_MODE", "release"}});
    ASSERT_TRUE(waitForErr(fixed.child, "Murla is ready to go!", kLimit));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(readErr(fixed.child).find("Listening on port"), std::string::npos);
}

TEST(ListenAddress, LoopbackOnlyWhenAsked) {
    const int port = freePort();
    Started s = startMurla({{"CLIENT_ID", "id"},
                            {"CLIENT_SECRET", "s"},
                            {"PORT", std::to_string(port)},
                            {"MURLA_LISTEN_ADDRESS", "127.0.0.1"}});
    ASSERT_TRUE(waitForErr(
        s.child, "Listening and serving HTTP on 127.0.0.1:" + std::to_string(port) + "\n", kLimit))
        << s.child.err;
    std::string answer;
    for (int i = 0; i < 200 && answer.empty(); ++i) {
        answer = httpGet(port, "/");
        if (answer.empty()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(answer.find("200 OK"), std::string::npos);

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
    const std::string socketPath = dir.path + "/murla.sock";
    Started s = startIn(std::move(dir), "/usr/bin/systemd-socket-activate",
                        {"-l", socketPath, "-E", "CLIENT_ID", "-E", "CLIENT_SECRET", "-E",
                         "HTTPS_PROXY", "-E", "MURLA_MODE=debug", murlaBinary()},
                        {{"CLIENT_ID", "id"}, {"CLIENT_SECRET", "s"}});
    for (int i = 0; i < 400 && !std::filesystem::exists(socketPath); ++i) {
        std::this_thread::sleep_for(25ms);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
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
    ASSERT_TRUE(waitForOut(s.child, " | unix |   GET     /api/token\n", kLimit)) << s.child.out;
    EXPECT_NE(s.child.err.find("Listening and serving HTTP on unix:" + socketPath + "\n"),
              std::string::npos)
        << s.child.err;
    // Passed sockets stand in for PORT: none of its notices.
    EXPECT_EQ(s.child.err.find("Environment variable PORT"), std::string::npos);
}

TEST(SocketActivation, ADescriptorThatIsNoSocketCannotBeServed) {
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

struct NotifySocket {
    TempDir dir = makeTempDir();
    std::string path = dir.path + "/notify";
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    NotifySocket() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~NotifySocket() { ::close(fd); }
    std::optional<std::string> next() const {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 20'000) <= 0) return std::nullopt;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }
};

// Started without standard output or error, the service still answers and lives on:
// no socket of its own takes the missing descriptor and gets the log lines.
TEST(StandardStreams, AClosedOneIsNoPlaceForSocketsOrLogLines) {
    for (const int closed : {1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        const int port = freePort();
        TempDir dir = makeTempDir();
        writeFile(dir.path + "/token.json", kValidTokenFile);
        ProcessOptions options;
        options.env = baseEnv({{"CLIENT_ID", "id"},
                               {"CLIENT_SECRET", "s"},
                               {"PORT", std::to_string(port)},
                               {"MURLA_MODE", "debug"}});
        options.workDir = dir.path;
        options.closedDescriptors = {closed};
        Child child = start(murlaBinary(), options);
        std::string first;
        const auto giveUp = std::chrono::steady_clock::now() + kLimit;
        while (first.empty() && std::chrono::steady_clock::now() < giveUp &&
               !waitExit(child, 20ms)) {
            first = httpGet(port, "/api/token");
        }
        EXPECT_NE(first.find("stored-token"), std::string::npos) << first;
        // The first answer wrote the first access-log line; the second shows the
        // process outlived it.
        EXPECT_NE(httpGet(port, "/api/token").find("stored-token"), std::string::npos);
        EXPECT_EQ(waitExit(child, 100ms), std::nullopt);
    }
}

TEST(Readiness, ReadyOnlyOnceThePortAnswers) {
    NotifySocket notify;
    const int port = freePort();
    Started s = startMurla({{"CLIENT_ID", "id"},
                            {"CLIENT_SECRET", "s"},
                            {"PORT", std::to_string(port)},
                            {"NOTIFY_SOCKET", notify.path},
                            {"TZ", "UTC0"}});
    const std::string expiry = "token expires 2999-01-01T00:00:00Z";
    EXPECT_EQ(notify.next(), "STATUS=" + expiry);
    const std::optional<std::string> ready = notify.next();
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
    writeFile(errPath, "");
    writeFile(outPath, "");
    writeFile(dir.path + "/other", "");
    const std::string journal = streamName(named == Named::ErrFile ? errPath : dir.path + "/other");
    const int port = freePort();
    settings.emplace_back("PORT", std::to_string(port));
    settings.emplace_back("JOURNAL_STREAM", journal);
    settings.emplace_back("MURLA_MODE", "release");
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
        for (int i = 0; i < 400 && readWhole(outPath).find("/api/token") == std::string::npos;
             ++i) {
            std::this_thread::sleep_for(25ms);
        }
        sendSignal(s.child, SIGKILL);
    }
    waitExit(s.child, kLimit);
    return {readWhole(errPath), shared ? "" : readWhole(outPath)};
}

TEST(JournalPriorities, EachLineLeadsWithItsPriorityOnTheJournalOnly) {
    const Env serving = {{"CLIENT_ID", "id"}, {"CLIENT_SECRET", "s"}};
    {
        SCOPED_TRACE("standard error is the journal, standard output is not");
        const Streams streams = runWithJournal(Named::ErrFile, false, true, serving);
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
        EXPECT_NE(streams.err.find("\n<6>[MURLA] "), std::string::npos) << streams.err;
        for (std::size_t at = 0; at < streams.err.size(); at = streams.err.find('\n', at) + 1) {
            EXPECT_EQ(streams.err.compare(at, 3, "<6>"), 0) << streams.err;
        }
    }
    {
        SCOPED_TRACE("the fatal line at <2>");
        const Streams streams = runWithJournal(Named::ErrFile, false, false, {});
        EXPECT_NE(streams.err.find("<6>time="), std::string::npos) << streams.err;
        EXPECT_NE(streams.err.find("\n<2>time=\""), std::string::npos) << streams.err;
        EXPECT_TRUE(lastLine(streams.err).starts_with("<2>")) << streams.err;
    }
    {
        SCOPED_TRACE("JOURNAL_STREAM names another file: bytes as always");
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
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (signal - 1)) & 1u;
        }
    }
    return false;
}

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
        Started s = startIn(makeTempDir(), "/usr/bin/unshare",
                            {"--pid", "--fork", "--kill-child", murlaBinary()},
                            {{"CLIENT_ID", "id"},
                             {"CLIENT_SECRET", "s"},
                             {"PORT", std::to_string(port)},
                             {"MURLA_MODE", "release"}});
        ASSERT_TRUE(waitForErr(s.child, "Murla is ready to go!", kLimit)) << s.child.err;
        const pid_t init = onlyChild(s.child.pid);
        ASSERT_GT(init, 0);
        EXPECT_TRUE(catches(init, SIGTERM));
        EXPECT_TRUE(catches(init, SIGINT));
        ASSERT_EQ(::kill(init, signal), 0);
        EXPECT_EQ(waitExit(s.child, kLimit), 128 + signal) << s.child.err;
    }
}

TEST(AsInit, ElsewhereNoHandlerIsInstalled) {
    Started s = startMurla(
        {{"CLIENT_ID", "id"}, {"CLIENT_SECRET", "s"}, {"PORT", std::to_string(freePort())}});
    ASSERT_TRUE(waitForErr(s.child, "Murla is ready to go!", kLimit));
    EXPECT_FALSE(catches(s.child.pid, SIGTERM));
    EXPECT_FALSE(catches(s.child.pid, SIGINT));
}

}  // namespace
}  // namespace murla::test
