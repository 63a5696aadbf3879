// Who may take a token, against build/murla: its own Unix socket with a mode and a
// group, rules by the peer's user and group over that socket and over loopback TCP, and
// the audit trail with its rotation.

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "service_run.h"

namespace murla::test {
namespace {

namespace json = boost::json;

enum class Transport { Unix, Tcp };

const std::string kHeldToken = "held-token";
const std::string kRulesDenial = R"({"message":"This client may not take the token"})"
                                 "\n";

std::string userName() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry ? entry->pw_name : std::to_string(::geteuid());
}
std::string groupName() {
    const group* entry = ::getgrgid(::getegid());
    return entry ? entry->gr_name : std::to_string(::getegid());
}
// A user and a group this process is not, taken as numbers as they are.
std::string otherUser() {
    return std::to_string(::geteuid() + 4242);
}
std::string otherGroup() {
    std::vector<gid_t> mine(static_cast<std::size_t>(::getgroups(0, nullptr)) + 1);
    mine.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(mine.size()), mine.data())));
    gid_t other = ::getegid() + 4242;
    while (std::find(mine.begin(), mine.end(), other) != mine.end())
        ++other;
    return std::to_string(other);
}

std::string fingerprintOf(const std::string& token) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
    char hex[17];
    for (int i = 0; i < 8; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 16);
}

// The trail's lines; its writer thread may still be writing the last ones, so with
// `atLeast` they are waited for.
std::vector<json::object> auditLines(const std::string& path, std::size_t atLeast = 0) {
    const auto giveUp = std::chrono::steady_clock::now() + kServiceLimit;
    std::string text = readFile(path).value_or("");
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < atLeast &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text = readFile(path).value_or("");
    }
    std::vector<json::object> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a line without its line feed: " << text.substr(from);
            break;
        }
        lines.push_back(json::parse(text.substr(from, end - from)).as_object());
        from = end + 1;
    }
    return lines;
}

// A text member of an audit line; "" when it is missing or no text.
std::string textOf(const json::object& line, std::string_view name) {
    const json::value* value = line.if_contains(name);
    return value != nullptr && value->is_string() ? std::string(value->get_string()) : "";
}

// One service with the settings of a case, served at a Unix socket in a directory of
// its own or at a loopback port. "<audit>" in a value is the audit log's path there.
// Without a token file the start fetches "fetched-token".
struct AccessRun {
    FakeOAuth fake;
    TempDir place = makeTempDir();  // short, for sun_path
    std::string socket;
    std::string audit = place.path + "/audit.log";
    ServiceRun run;

    AccessRun(Transport transport, std::vector<std::pair<std::string, std::string>> env,
              std::optional<std::string> tokenFile = tokenFileExpiringAt("2999-01-01T00:00:00Z"))
        : socket(transport == Transport::Unix ? place.path + "/murla.sock" : ""),
          run(start(std::move(env), std::move(tokenFile))) {}

    ServiceRun start(std::vector<std::pair<std::string, std::string>> env,
                     std::optional<std::string> tokenFile) {
        if (!tokenFile) fake.enqueue(tokenAnswer("fetched-token", 3600));
        if (!socket.empty()) env.emplace_back("MURLA_LISTEN_ADDRESS", "unix:" + socket);
        for (auto& [name, value] : env) {
            if (value == "<audit>") value = audit;
        }
        return startService(fake, {.tokenFile = std::move(tokenFile),
                                   .env = std::move(env),
                                   .admin = false,
                                   .unixSocket = socket});
    }

    std::optional<HttpAnswer> get(std::string_view target) {
        Connection connection = socket.empty() ? connectLoopback(run.port) : connectUnix(socket);
        return askOn(connection, "GET " + std::string(target) + " HTTP/1.1\r\nHost: murla\r\n\r\n");
    }
};

TEST(Access, RulesByUserAndGroup) {
    struct Case {
        const char* name;
        Transport transport;
        std::string users;
        std::string groups;
        int status;
    };
    const Case cases[] = {
        {"unix: own user by name", Transport::Unix, userName(), "", 200},
        {"unix: own user by number", Transport::Unix, std::to_string(::geteuid()), "", 200},
        {"unix: another user", Transport::Unix, otherUser(), "", 403},
        {"unix: own primary group by name", Transport::Unix, "", groupName(), 200},
        {"unix: another group", Transport::Unix, "", otherGroup(), 403},
        {"unix: another user, own group", Transport::Unix, otherUser(), groupName(), 200},
        {"tcp: own user by name", Transport::Tcp, userName(), "", 200},
        {"tcp: another user", Transport::Tcp, otherUser() + ", " + otherUser() + "1", "", 403},
        {"tcp: own primary group", Transport::Tcp, "", groupName(), 200},
        {"tcp: another group", Transport::Tcp, "", otherGroup(), 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> env;
        if (!c.users.empty()) env.emplace_back("MURLA_ALLOWED_USERS", c.users);
        if (!c.groups.empty()) env.emplace_back("MURLA_ALLOWED_GROUPS", c.groups);
        // Expired: a request let through fetches, a refused one must not.
        AccessRun access(c.transport, env, tokenFileExpiringAt("2020-01-01T00:00:01Z"));
        access.fake.enqueue(tokenAnswer("renewed-token", 3600));
        const std::size_t fetchesBefore = access.fake.requests().size();
        const auto answer = access.get("/api/token");
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(answer->body, kRulesDenial);
            EXPECT_EQ(access.fake.requests().size(), fetchesBefore) << "nothing is fetched";
        }
        // The rules are the token's, not the greeting's.
        const auto greeting = access.get("/");
        ASSERT_TRUE(greeting.has_value());
        EXPECT_EQ(greeting->status, 200);
    }
}

// A Unix peer's supplementary groups count, as /proc shows them for its process: a
// child that takes a group this process is not in.
TEST(Access, SupplementaryGroupOfAUnixPeer) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a process other groups";
    const std::string group = otherGroup();
    AccessRun access(Transport::Unix, {{"MURLA_ALLOWED_GROUPS", group}});
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    access.socket.copy(address.sun_path, sizeof address.sun_path - 1);
    static constexpr char kRequest[] = "GET /api/token HTTP/1.1\r\nHost: murla\r\n\r\n";
    // The child of a process with threads may make only async-signal-safe calls.
    const auto statusAs = [&address](std::optional<gid_t> supplementary) {
        const pid_t child = ::fork();
        if (child == 0) {
            const gid_t groups[] = {supplementary.value_or(0)};
            if (::setgroups(supplementary ? 1 : 0, groups) != 0) ::_exit(100);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::write(fd, kRequest, sizeof kRequest - 1) != sizeof kRequest - 1) {
                ::_exit(101);
            }
            char head[16] = {};
            std::size_t got = 0;
            while (got < 12) {
                const ssize_t count = ::read(fd, head + got, 12 - got);
                if (count <= 0) ::_exit(102);
                got += static_cast<std::size_t>(count);
            }
            ::_exit(head[9] - '0');  // "HTTP/1.1 200": the status class
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(statusAs(static_cast<gid_t>(std::stoul(group))), 2) << "allowed by its group";
    EXPECT_EQ(statusAs(std::nullopt), 4) << "without it, refused";
}

// A named credential's own rules take the place of the global ones, for it alone.
TEST(Access, PerCredentialRules) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> rules;
        int defaultStatus;
        int ocrStatus;
    };
    const Case cases[] = {
        {"global allows, ocr's own refuses",
         {{"MURLA_ALLOWED_USERS", userName()}, {"MURLA_CREDENTIAL_OCR_ALLOWED_USERS", otherUser()}},
         200,
         403},
        {"global refuses, ocr's own allows by group",
         {{"MURLA_ALLOWED_USERS", otherUser()},
          {"MURLA_CREDENTIAL_OCR_ALLOWED_GROUPS", groupName()}},
         403,
         200},
        {"no global rules, ocr's own refuses",
         {{"MURLA_CREDENTIAL_OCR_ALLOWED_GROUPS", otherGroup()}},
         200,
         403},
        {"global refuses, ocr has none of its own",
         {{"MURLA_ALLOWED_USERS", otherUser()}},
         403,
         403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOAuth fake;
        const TempDir place = makeTempDir();
        std::vector<std::pair<std::string, std::string>> env = {
            {"MURLA_CREDENTIALS", "ocr"},
            {"MURLA_CREDENTIAL_OCR_CLIENT_ID", "ocr-id"},
            {"MURLA_CREDENTIAL_OCR_CLIENT_SECRET", "ocr-secret"},
            {"MURLA_AUDIT_LOG", place.path + "/audit.log"}};
        env.insert(env.end(), c.rules.begin(), c.rules.end());
        ServiceRun run = startService(
            fake, {.tokenFile = tokenFileExpiringAt("2999-01-01T00:00:00Z"),
                   .env = env,
                   .admin = false,
                   .files = {{"token-ocr.json",
                              tokenFileExpiringAt("2999-01-01T00:00:00Z", "ocr-token")}}});
        const auto byDefault = askGet(run.port, "/api/token");
        const auto byOcr = askGet(run.port, "/api/token/ocr");
        ASSERT_TRUE(byDefault.has_value() && byOcr.has_value()) << run.child.err;
        EXPECT_EQ(byDefault->status, c.defaultStatus);
        EXPECT_EQ(byOcr->status, c.ocrStatus);
        const auto lines = auditLines(place.path + "/audit.log", 2);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(textOf(lines[0], "credential"), "default");
        EXPECT_EQ(textOf(lines[1], "credential"), "ocr");
        EXPECT_EQ(textOf(lines[1], "event"), c.ocrStatus == 200 ? "served" : "refused");
    }
}

// A report of a refused token: the report, the renewal it causes and the token it
// answers, each a line.
TEST(Access, AuditTrailOfAReport) {
    AccessRun access(Transport::Tcp,
                     {{"MURLA_AUDIT_LOG", "<audit>"}, {"MURLA_RENEW_ENDPOINT", "1"}});
    access.fake.enqueue(tokenAnswer("renewed-token", 3600));
    const std::string body = R"({"Token":")" + kHeldToken + R"("})";
    Connection connection = connectLoopback(access.run.port);
    const auto answer = askOn(connection,
                              "POST /api/token/renew HTTP/1.1\r\nHost: murla\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->status, 200) << answer->body;
    const auto lines = auditLines(access.audit, 3);
    ASSERT_EQ(lines.size(), 3u);
    struct Expected {
        const char* event;
        std::string token;
    };
    const Expected expected[] = {
        {"renewed", "renewed-token"}, {"served", "renewed-token"}, {"reported", kHeldToken}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(expected[i].event);
        EXPECT_EQ(textOf(lines[i], "event"), expected[i].event);
        EXPECT_EQ(textOf(lines[i], "token"), fingerprintOf(expected[i].token));
    }
    EXPECT_EQ(lines[2].at("status").as_int64(), 200);
    EXPECT_EQ(textOf(lines[2], "peer").rfind("127.0.0.1:", 0), 0u);
    const std::string text = readFile(access.audit).value_or("");
    EXPECT_EQ(text.find("renewed-token"), std::string::npos);
    EXPECT_EQ(text.find(kHeldToken), std::string::npos);
}

// A local peer reaching the port through an address that is not loopback has no
// identity the kernel's socket table can give by address: never allowed.
TEST(Access, NonLoopbackPeerRefused) {
    std::string address;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* entry = list; entry != nullptr && address.empty();
             entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
            const auto* ip = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if ((ntohl(ip->sin_addr.s_addr) >> 24) == 127) continue;
            char text[INET_ADDRSTRLEN];
            address = ::inet_ntop(AF_INET, &ip->sin_addr, text, sizeof text);
        }
        ::freeifaddrs(list);
    }
    if (address.empty()) GTEST_SKIP() << "the machine has no IPv4 address but loopback";

    AccessRun access(Transport::Tcp,
                     {{"MURLA_ALLOWED_USERS", userName()}, {"MURLA_AUDIT_LOG", "<audit>"}});
    Connection connection;
    connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(access.run.port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    ASSERT_EQ(::connect(connection.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const auto answer = askOn(connection,
                              "GET /api/token HTTP/1.1\r\nHost: murla\r\n"
                              "X-Forwarded-For: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 403);
    EXPECT_EQ(answer->body, kRulesDenial);
    const auto lines = auditLines(access.audit, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(textOf(lines[0], "event"), "refused");
    EXPECT_FALSE(lines[0].contains("uid")) << "no identity is known for it";
}

// A client that sends its request and closes at once leaves no socket that a process
// holds, only the kernel's remnant of it, which the socket table reports as user 0.
// Such a client of another user asks while the service is stopped; rules that allow
// root must not take the remnant for root.
TEST(Access, ClosedClientIsNoOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may connect as another user";
    AccessRun access(Transport::Tcp,
                     {{"MURLA_ALLOWED_USERS", "0"}, {"MURLA_AUDIT_LOG", "<audit>"}});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(access.run.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static constexpr char kRequest[] = "GET /api/token HTTP/1.1\r\nHost: murla\r\n\r\n";
    ASSERT_EQ(::kill(access.run.child.pid, SIGSTOP), 0);
    // The child of a process with threads may make only async-signal-safe calls.
    const pid_t client = ::fork();
    if (client == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
            ::write(fd, kRequest, sizeof kRequest - 1) != sizeof kRequest - 1) {
            ::_exit(101);
        }
        ::_exit(0);
    }
    int status = -1;
    ::waitpid(client, &status, 0);
    // Time for the closing handshake, which leaves the remnant, before the accept.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(::kill(access.run.child.pid, SIGCONT), 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto lines = auditLines(access.audit, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(textOf(lines[0], "event"), "refused");
    EXPECT_FALSE(lines[0].contains("uid")) << "no identity is known for it";
}

TEST(Access, SettingsThatStopTheStart) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        const char* line;
    };
    const TempDir dir = makeTempDir();
    writeFile(dir.path + "/regular", "data");
    const Case cases[] = {
        {"unknown user",
         {{"MURLA_ALLOWED_USERS", "no-such-user-of-murla"}},
         R"(MURLA_ALLOWED_USERS: no such user: \"no-such-user-of-murla\")"},
        {"unknown group",
         {{"MURLA_ALLOWED_GROUPS", "root, no-such-group-of-murla"}},
         R"(MURLA_ALLOWED_GROUPS: no such group: \"no-such-group-of-murla\")"},
        {"audit log that cannot be opened",
         {{"MURLA_AUDIT_LOG", dir.path + "/none/audit.log"}},
         "MURLA_AUDIT_LOG: open"},
        {"a regular file at the socket's path",
         {{"MURLA_LISTEN_ADDRESS", "unix:" + dir.path + "/regular"}},
         "a file that is no socket is there"},
        {"a socket mode that is no mode",
         {{"MURLA_LISTEN_ADDRESS", "unix:" + dir.path + "/s.sock"}, {"MURLA_SOCKET_MODE", "0o660"}},
         "MURLA_SOCKET_MODE"},
        {"an unknown socket group",
         {{"MURLA_LISTEN_ADDRESS", "unix:" + dir.path + "/s.sock"},
          {"MURLA_SOCKET_GROUP", "no-such-group-of-murla"}},
         "MURLA_SOCKET_GROUP: no such group"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> env = {
            {"CLIENT_ID", "id"}, {"CLIENT_SECRET", "secret"}, {"MURLA_CONFIG_EXIT_STATUS", "78"}};
        env.insert(env.end(), c.env.begin(), c.env.end());
        const TempDir work = makeTempDir();
        writeFile(work.path + "/token.json", tokenFileExpiringAt("2999-01-01T00:00:00Z"));
        ProcessOptions options;
        options.env = baseEnv(env);
        options.workDir = work.path;
        Child child = start(murlaBinary(), options);
        EXPECT_EQ(waitExit(child, kServiceLimit), 78);
        EXPECT_NE(readErr(child).find(c.line), std::string::npos) << child.err;
    }
    EXPECT_EQ(readFile(dir.path + "/regular"), "data") << "the file is left as it was";
}

TEST(Access, UnixSocketModeGroupAndPath) {
    const std::string gid = std::to_string(::getegid());
    AccessRun access(
        Transport::Unix,
        {{"MURLA_SOCKET_MODE", "0604"}, {"MURLA_SOCKET_GROUP", gid}, {"MURLA_STOP_TIMEOUT", "5"}});
    struct stat made {};
    ASSERT_EQ(::lstat(access.socket.c_str(), &made), 0);
    EXPECT_TRUE(S_ISSOCK(made.st_mode));
    EXPECT_EQ(made.st_mode & 07777, 0604u);
    EXPECT_EQ(made.st_gid, ::getegid());
    const auto answer = access.get("/api/token");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(waitForOut(access.run.child, "| unix |", kServiceLimit)) << access.run.child.out;

    sendSignal(access.run.child, SIGTERM);
    EXPECT_EQ(waitExit(access.run.child, kServiceLimit), 0);
    EXPECT_NE(::lstat(access.socket.c_str(), &made), 0) << "removed at the orderly stop";
}

TEST(Access, StaleSocketReplacedLiveOneKept) {
    const TempDir dir = makeTempDir();
    const std::string path = dir.path + "/murla.sock";
    {
        // Bound and closed, never removed: what a run killed outright leaves.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, path.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    FakeOAuth fake;
    const auto launch = [&] {
        return ServiceLaunch{.tokenFile = tokenFileExpiringAt("2999-01-01T00:00:00Z"),
                             .env = {{"MURLA_LISTEN_ADDRESS", "unix:" + path}},
                             .admin = false,
                             .unixSocket = path};
    };
    ServiceRun first = startService(fake, launch());
    Connection connection = connectUnix(path);
    const auto answer = askOn(connection, "GET /api/token HTTP/1.1\r\nHost: murla\r\n\r\n");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);

    // A second run finds a socket that accepts: it is another service's, and stays.
    ServiceRun second = startService(fake, launch());
    EXPECT_EQ(waitExit(second.child, kServiceLimit), 1);
    EXPECT_NE(readErr(second.child).find("a running service listens there"), std::string::npos)
        << second.child.err;
    EXPECT_GE(connectUnix(path).fd, 0) << "the first run still serves";
}

TEST(Access, AuditTrail) {
    AccessRun access(Transport::Unix,
                     {{"MURLA_AUDIT_LOG", "<audit>"},
                      {"MURLA_ALLOWED_USERS", userName()},
                      {"MURLA_REQUIRE_HEADER", "X-Murla-Client: agreed"}},
                     std::nullopt);
    // No token file: the start fetches one, which the trail shows as a renewal.
    ASSERT_TRUE(waitForErr(access.run.child, "Murla is ready to go!", kServiceLimit));
    Connection connection = connectUnix(access.socket);
    const auto served = askOn(connection,
                              "GET /api/token HTTP/1.1\r\nHost: murla\r\n"
                              "X-Murla-Client: agreed\r\n\r\n");
    ASSERT_TRUE(served.has_value());
    ASSERT_EQ(served->status, 200);
    const auto viewed = parseViewToken(served->body);
    ASSERT_TRUE(viewed.has_value());
    const auto refused = askOn(connection, "GET /api/token HTTP/1.1\r\nHost: murla\r\n\r\n");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 403);

    const auto lines = auditLines(access.audit, 3);
    ASSERT_EQ(lines.size(), 3u);
    struct Expected {
        const char* event;
        bool peer;  // a request's line; a renewal asked by nobody has no peer
        int status;
        bool token;
    };
    const Expected expected[] = {
        {"renewed", false, 0, true}, {"served", true, 200, true}, {"refused", true, 403, false}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(expected[i].event);
        const json::object& line = lines[i];
        EXPECT_EQ(textOf(line, "event"), expected[i].event);
        EXPECT_EQ(textOf(line, "credential"), "default");
        const std::string time = textOf(line, "time");
        EXPECT_EQ(time.size(), 24u) << time;  // 2027-01-01T02:20:21.123Z
        EXPECT_EQ(time.back(), 'Z');
        EXPECT_EQ(line.contains("peer"), expected[i].peer);
        if (expected[i].peer) {
            EXPECT_EQ(textOf(line, "peer"), "unix");
            EXPECT_EQ(line.at("uid").as_int64(), ::geteuid());
            EXPECT_EQ(line.at("gid").as_int64(), ::getegid());
            EXPECT_GT(line.at("pid").as_int64(), 0);
            EXPECT_EQ(line.at("status").as_int64(), expected[i].status);
        }
        EXPECT_EQ(line.contains("token"), expected[i].token);
        if (expected[i].token) {
            EXPECT_EQ(textOf(line, "token"), fingerprintOf(viewed->token));
        }
    }
    const std::string text = readFile(access.audit).value_or("");
    EXPECT_EQ(text.find(viewed->token), std::string::npos) << "never the token itself";
    EXPECT_EQ(text.find("service-secret"), std::string::npos) << "nor the secret";
    struct stat made {};
    ASSERT_EQ(::stat(access.audit.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, 0640u);
}

TEST(Access, AuditTrailFollowsRotation) {
    AccessRun access(Transport::Tcp, {{"MURLA_AUDIT_LOG", "<audit>"}});
    ASSERT_EQ(access.get("/api/token")->status, 200);
    const std::string rotated = access.audit + ".1";
    ASSERT_EQ(::rename(access.audit.c_str(), rotated.c_str()), 0);
    // The path is checked once a second at most: lines within it may still go to the
    // renamed file, later ones go to a new file at the path.
    std::size_t asked = 1;
    const auto giveUp = std::chrono::steady_clock::now() + kServiceLimit;
    while (readFile(access.audit).value_or("").empty() &&
           std::chrono::steady_clock::now() < giveUp) {
        ASSERT_EQ(access.get("/api/token")->status, 200);
        ++asked;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The last answer's line may still be on its way.
    std::vector<json::object> before = auditLines(rotated);
    std::vector<json::object> after = auditLines(access.audit);
    while (before.size() + after.size() < asked && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        before = auditLines(rotated);
        after = auditLines(access.audit);
    }
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(before.size() + after.size(), asked) << "no line lost, none twice";
    for (const auto& line : after)
        EXPECT_EQ(textOf(line, "event"), "served");
    // Identity over loopback TCP: the user only.
    EXPECT_EQ(after.back().at("uid").as_int64(), ::geteuid());
    EXPECT_FALSE(after.back().contains("gid"));
    EXPECT_FALSE(after.back().contains("pid"));
}

// A trail that cannot be written is counted and warned of; the answer is the token's.
TEST(Access, AuditWriteFailureCounted) {
    FakeOAuth fake;
    ServiceRun run = startService(fake, {.tokenFile = tokenFileExpiringAt("2999-01-01T00:00:00Z"),
                                         .env = {{"MURLA_AUDIT_LOG", "/dev/full"}}});
    for (int i = 0; i < 2; ++i) {
        const auto answer = askGet(run.port, "/api/token");
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 200);
    }
    // The trail's writer thread counts them a moment after the answers.
    const auto giveUp = std::chrono::steady_clock::now() + kServiceLimit;
    std::string scraped;
    while (scraped.find("\nmurla_audit_write_failures_total 2\n") == std::string::npos &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto metrics = askGet(run.adminPort, "/metrics");
        ASSERT_TRUE(metrics.has_value());
        scraped = metrics->body;
    }
    EXPECT_NE(scraped.find("\nmurla_audit_write_failures_total 2\n"), std::string::npos) << scraped;
    EXPECT_TRUE(waitForErr(run.child, "MURLA_AUDIT_LOG: cannot write to /dev/full", kServiceLimit));
    const std::string err = readErr(run.child);
    EXPECT_EQ(err.find("cannot write"), err.rfind("cannot write")) << "warned once: " << err;
}

TEST(Access, UnsetNoTrailNoMetric) {
    FakeOAuth fake;
    ServiceRun run = startService(fake, {.tokenFile = tokenFileExpiringAt("2999-01-01T00:00:00Z")});
    EXPECT_EQ(askGet(run.port, "/api/token")->status, 200);
    const auto metrics = askGet(run.adminPort, "/metrics");
    ASSERT_TRUE(metrics.has_value());
    EXPECT_EQ(metrics->body.find("murla_audit"), std::string::npos);
}

}  // namespace
}  // namespace murla::test
