#pragma once
// build/murla with the application's opt-in settings, the fake OAuth service as its
// provider, and requests with headers of the test's choosing.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_oauth.h"
#include "http_client.h"
#include "process.h"

namespace murla::test {

inline constexpr std::chrono::seconds kServiceLimit{60};  // a guard against hangs only

inline std::string tokenFileExpiringAt(std::string_view expiresTime,
                                       std::string_view accessToken = "held-token") {
    return R"({"access_token":")" + std::string(accessToken) +
           R"(","expires_in":3600,"refresh_token":"r","BaseTime":"2020-01-01T00:00:00Z",)"
           R"("ExpiresTime":")" +
           std::string(expiresTime) + R"("})";
}

struct ServiceRun {
    TempDir dir;
    Child child;
    int port = 0;
    int adminPort = 0;
};

struct ServiceLaunch {
    std::optional<std::string> tokenFile{};                  // ./token.json, if any
    std::vector<std::pair<std::string, std::string>> env{};  // added to the usual ones
    bool admin = true;                                       // MURLA_ADMIN_ADDRESS on a free port
    bool tokenFileIsDirectory = false;  // ./token.json can be neither read nor written
    std::string unixSocket{};           // the path it listens at in place of the port, if any
    // Written into the working directory before the start: name and content.
    std::vector<std::pair<std::string, std::string>> files{};
    // Shell commands run before murla takes the shell's place (a limit, an ignored
    // signal), if any.
    std::string shellBefore{};
};

// Connects to the Unix socket at `path`; fd -1 on failure.
inline Connection connectUnix(const std::string& path) {
    Connection connection;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return connection;
    path.copy(address.sun_path, path.size());
    connection.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection.fd >= 0 &&
        ::connect(connection.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(connection.fd);
        connection.fd = -1;
    }
    return connection;
}

// Starts murla and waits until its ports accept; the ready line must come.
inline ServiceRun startService(const FakeOAuth& fake, ServiceLaunch launch) {
    ServiceRun run{makeTempDir(), {}, freePort(), launch.admin ? freePort() : 0};
    if (launch.tokenFile) writeFile(run.dir.path + "/token.json", *launch.tokenFile);
    if (launch.tokenFileIsDirectory) ::mkdir((run.dir.path + "/token.json").c_str(), 0700);
    for (const auto& [name, content] : launch.files)
        writeFile(run.dir.path + "/" + name, content);
    std::vector<std::pair<std::string, std::string>> env = {{"CLIENT_ID", "service-id"},
                                                            {"CLIENT_SECRET", "service-secret"},
                                                            {"PORT", std::to_string(run.port)},
                                                            {"MURLA_MODE", "release"},
                                                            {"TZ", "UTC0"},
                                                            {"HTTPS_PROXY", fake.proxyUrl()},
                                                            {"NO_PROXY", ""},
                                                            {"SSL_CERT_FILE", fake.caFile()}};
    if (launch.admin) {
        env.emplace_back("MURLA_ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(run.adminPort));
    }
    env.insert(env.end(), launch.env.begin(), launch.env.end());
    ProcessOptions options;
    options.env = baseEnv(env);
    options.workDir = run.dir.path;
    if (launch.shellBefore.empty()) {
        run.child = start(murlaBinary(), options);
    } else {
        options.args = {"-c", launch.shellBefore + "; exec \"$0\"", murlaBinary()};
        run.child = start("/bin/sh", options);
    }
    if (!waitForErr(run.child, "Murla is ready to go!", kServiceLimit)) return run;
    // A start that ends after the ready line (a fatal line) opens no port.
    const auto giveUp = std::chrono::steady_clock::now() + kServiceLimit;
    const auto accepts = [](int port) { return connectLoopback(port).fd >= 0; };
    const auto mainAccepts = [&] {
        return launch.unixSocket.empty() ? accepts(run.port)
                                         : connectUnix(launch.unixSocket).fd >= 0;
    };
    while (!(mainAccepts() && (!launch.admin || accepts(run.adminPort))) &&
           std::chrono::steady_clock::now() < giveUp) {
        if (waitExit(run.child, std::chrono::milliseconds(20))) break;
    }
    return run;
}

// The next answer on `connection`; nothing when it closes first, the bytes are no
// answer, or none comes within kServiceLimit.
inline std::optional<HttpAnswer> readAnswer(Connection& connection) {
    const auto deadline = std::chrono::steady_clock::now() + kServiceLimit;
    char buffer[16384];
    for (;;) {
        bool malformed = false;
        if (auto answer = takeAnswer(connection.pending, malformed)) return answer;
        if (malformed || std::chrono::steady_clock::now() > deadline) return std::nullopt;
        pollfd poller{connection.fd, POLLIN, 0};
        if (::poll(&poller, 1, 100) < 0) return std::nullopt;
        if (poller.revents == 0) continue;
        const ssize_t count = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (count <= 0) return std::nullopt;
        connection.pending.append(buffer, static_cast<std::size_t>(count));
    }
}

// Sends `request` on `connection` and reads one answer.
inline std::optional<HttpAnswer> askOn(Connection& connection, std::string_view request) {
    if (connection.fd < 0) return std::nullopt;
    while (!request.empty()) {
        const ssize_t sent = ::send(connection.fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (sent <= 0) return std::nullopt;
        request.remove_prefix(static_cast<std::size_t>(sent));
    }
    return readAnswer(connection);
}

// Sends `request` as it stands on a connection of its own and reads one answer.
inline std::optional<HttpAnswer> ask(int port, std::string_view request) {
    Connection connection = connectLoopback(port);
    return askOn(connection, request);
}

inline std::optional<HttpAnswer> askGet(int port, std::string_view target,
                                        std::string_view headers = {},
                                        std::string_view method = "GET") {
    return ask(port, std::string(method) + " " + std::string(target) +
                         " HTTP/1.1\r\nHost: murla\r\n" + std::string(headers) + "\r\n");
}

// The value of a header in an answer's head, compared without regard to case.
inline std::string headerOf(const HttpAnswer& answer, std::string_view name) {
    std::string lower(answer.head);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string needle = "\r\n" + std::string(name) + ": ";
    for (char& c : needle)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lower.find(needle);
    if (at == std::string::npos) return {};
    const std::size_t from = at + needle.size();
    return answer.head.substr(from, answer.head.find("\r\n", from) - from);
}

}  // namespace murla::test
