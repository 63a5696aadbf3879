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
#include <cstdlib>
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

// A Unix peer's supplementary groups count, as its socket carries them from the moment
// it connected (nothing read from /proc, which a unit may hide): a child that takes a
// group this process is not in, or gives it up, before or after it connects.
TEST(Access, SupplementaryGroupOfAUnixPeer) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a process other groups";
    const std::string group = otherGroup();
    AccessRun access(Transport::Unix, {{"MURLA_ALLOWED_GROUPS", group}});
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    access.socket.copy(address.sun_path, sizeof address.sun_path - 1);
    static constexpr char kRequest[] = "GET /api/token HTTP/1.1\r\nHost: murla\r\n\r\n";
    const gid_t other = static_cast<gid_t>(std::stoul(group));
    // The child of a process with threads may make only async-signal-safe calls.
    const auto statusAs = [&address](std::optional<gid_t> connecting, std::optional<gid_t> asking) {
        const pid_t child = ::fork();
        if (child == 0) {
            const gid_t before[] = {connecting.value_or(0)};
            if (::setgroups(connecting ? 1 : 0, before) != 0) ::_exit(100);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                ::_exit(101);
            const gid_t after[] = {asking.value_or(0)};
            if (::setgroups(asking ? 1 : 0, after) != 0) ::_exit(100);
            if (::write(fd, kRequest, sizeof kRequest - 1) != sizeof kRequest - 1) ::_exit(101);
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
    EXPECT_EQ(statusAs(other, other), 2) << "allowed by its group";
    EXPECT_EQ(statusAs(std::nullopt, std::nullopt), 4) << "without it, refused";
    EXPECT_EQ(statusAs(other, std::nullopt), 2) << "the group it connected with counts";
    EXPECT_EQ(statusAs(std::nullopt, other), 4) << "a group taken after connecting does not";
}

// Over loopback TCP a peer's groups come from the group database, which is read again
// while the service runs: this user, taken out of a group's member list, loses what
// the group gave it without a restart. The service sees a group file of the test's
// own, bound over /etc/group in a mount namespace of its own.
TEST(Access, GroupMembersOverTcpFollowTheDatabase) {
    if (::geteuid() != 0 ||
        std::system("unshare --mount --propagation private true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs root and a private mount namespace to give murla its own /etc/group";
    }
    const TempDir place = makeTempDir();
    const std::string groups = place.path + "/group";
    const std::string original = readFile("/etc/group").value_or("");
    const std::string line = "murlatcp:x:" + otherGroup() + ":";
    writeFile(groups, original + line + userName() + "\n");
    ::chmod(groups.c_str(), 0644);
    FakeOAuth fake;
    ServiceRun run = startService(
        fake,
        {.tokenFile = tokenFileExpiringAt("2999-01-01T00:00:00Z"),
         .env = {{"MURLA_ALLOWED_GROUPS", "murlatcp"}},
         .shellBefore = "exec unshare --mount --propagation private /bin/sh -c 'mount --bind " +
                        groups + " /etc/group && exec \"$0\"' \"$0\""});
    ASSERT_EQ(askGet(run.port, "/api/token")->status, 200)
        << "a member by the list" << run.child.err;
    // Rewritten in place: the bind mount holds the file, not its name.
    writeFile(groups, original + line + "\n");
    const auto giveUp = std::chrono::steady_clock::now() + kServiceLimit;
    int status = 200;
    while (status == 200 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        status = askGet(run.port, "/api/token")->status;
    }
    EXPECT_EQ(status, 403) << "out of the group, out of its access";
    EXPECT_FALSE(waitExit(run.child, std::chrono::milliseconds(0))) << "without a restart";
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

// A client that resets its connection before the accept frees its four-tuple; another
// user's socket may take it before the accept. The table then names that socket, which
// is not the accepted one's peer: the reset connection must name no owner, whatever the
// rules allow the other user.
TEST(Access, ResetClientIsNotTheTuplesNextOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may connect as another user";
    AccessRun access(Transport::Tcp,
                     {{"MURLA_ALLOWED_USERS", "0"}, {"MURLA_AUDIT_LOG", "<audit>"}});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(access.run.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in from = to;
    from.sin_port = htons(static_cast<std::uint16_t>(freePort()));
    static constexpr char kRequest[] = "GET /api/token HTTP/1.1\r\nHost: murla\r\n\r\n";
    ASSERT_EQ(::kill(access.run.child.pid, SIGSTOP), 0);
    // The children of a process with threads may make only async-signal-safe calls.
    const auto connectFrom = [&](bool reset) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            ::_exit(101);
        }
        if (!reset) return;
        if (::write(fd, kRequest, sizeof kRequest - 1) != sizeof kRequest - 1) ::_exit(102);
        const linger abort{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
    };
    const pid_t resetting = ::fork();
    if (resetting == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        connectFrom(true);
        ::_exit(0);
    }
    int status = -1;
    ::waitpid(resetting, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Root's socket takes the tuple and holds it, silent, until it is killed.
    const pid_t taking = ::fork();
    if (taking == 0) {
        connectFrom(false);
        for (;;)
            ::pause();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(::kill(access.run.child.pid, SIGCONT), 0);
    const auto lines = auditLines(access.audit, 1);
    ::kill(taking, SIGKILL);
    ::waitpid(taking, &status, 0);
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
    ASSERT_EQ(::symlink((dir.path + "/regular").c_str(), (dir.path + "/link.log").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir.path + "/fifo.log").c_str(), 0600), 0);
    writeFile(dir.path + "/shared.log", "");
    ASSERT_EQ(::chmod((dir.path + "/shared.log").c_str(), 0666), 0);
    const Case cases[] = {
        {"unknown user",
         {{"MURLA_ALLOWED_USERS", "no-such-user-of-murla"}},
         R"(MURLA_ALLOWED_USERS: no such user: \"no-such-user-of-murla\")"},
        {"unknown group",
         {{"MURLA_ALLOWED_GROUPS", "root, no-such-group-of-murla"}},
         R"(MURLA_ALLOWED_GROUPS: no such group: \"no-such-group-of-murla\")"},
        {"audit log that cannot be opened",
         {{"MURLA_AUDIT_LOG", dir.path + "/none/audit.log"}},
         "MURLA_AUDIT_LOG <dir>/none/audit.log: open: no such file or directory"},
        {"a symbolic link at the audit log's path",
         {{"MURLA_AUDIT_LOG", dir.path + "/link.log"}},
         "MURLA_AUDIT_LOG <dir>/link.log: a symbolic link is there"},
        {"a FIFO at the audit log's path, which would block its open",
         {{"MURLA_AUDIT_LOG", dir.path + "/fifo.log"}},
         "MURLA_AUDIT_LOG <dir>/fifo.log: a file that is no regular file is there"},
        {"a device at the audit log's path",
         {{"MURLA_AUDIT_LOG", "/dev/full"}},
         "MURLA_AUDIT_LOG /dev/full: a file that is no regular file is there"},
        {"an audit log that other users may write",
         {{"MURLA_AUDIT_LOG", dir.path + "/shared.log"}},
         "MURLA_AUDIT_LOG <dir>/shared.log: the file is writable by other users (mode 0666)"},
        {"a rule of blanks, which must not read as no rule",
         {{"MURLA_ALLOWED_USERS", " "}},
         R"(MURLA_ALLOWED_USERS \" \" names no user)"},
        {"a rule of separators",
         {{"MURLA_ALLOWED_GROUPS", " , ,"}},
         R"(MURLA_ALLOWED_GROUPS \" , ,\" names no group)"},
        {"a credential's own rule of blanks",
         {{"MURLA_CREDENTIALS", "ocr"},
          {"MURLA_CREDENTIAL_OCR_CLIENT_ID", "ocr-id"},
          {"MURLA_CREDENTIAL_OCR_CLIENT_SECRET", "ocr-secret"},
          {"MURLA_CREDENTIAL_OCR_ALLOWED_USERS", ","}},
         R"(MURLA_CREDENTIAL_OCR_ALLOWED_USERS \",\" names no user)"},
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
        std::string line = c.line;
        if (line.find("<dir>") != std::string::npos) line.replace(line.find("<dir>"), 5, dir.path);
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
        EXPECT_NE(readErr(child).find(line), std::string::npos) << child.err;
    }
    EXPECT_EQ(readFile(dir.path + "/regular"), "data") << "the file is left as it was";
    EXPECT_EQ(readFile(dir.path + "/shared.log"), "");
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

sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    return address;
}

// A listening socket at `path` with the given backlog.
int listenAt(const std::string& path, int backlog) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unixAddress(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        ADD_FAILURE() << "cannot listen at " << path;
    }
    return fd;
}

// murla at the Unix socket `path` with a held token, started as `asUser` (a number)
// when that is set.
Child startAtSocket(const std::string& path, const TempDir& work, const char* asUser = nullptr) {
    writeFile(work.path + "/token.json", tokenFileExpiringAt("2999-01-01T00:00:00Z"));
    ::chmod(work.path.c_str(), 0755);
    ::chmod((work.path + "/token.json").c_str(), 0644);
    ProcessOptions options;
    options.env = baseEnv({{"CLIENT_ID", "id"},
                           {"CLIENT_SECRET", "secret"},
                           {"MURLA_MODE", "release"},
                           {"MURLA_LISTEN_ADDRESS", "unix:" + path}});
    options.workDir = work.path;
    if (asUser == nullptr) return start(murlaBinary(), options);
    options.args = {"--reuid=" + std::string(asUser), "--regid=" + std::string(asUser),
                    "--clear-groups", "--", murlaBinary()};
    return start("/usr/bin/setpriv", options);
}

// The probe of a socket found at the path takes it for stale only when it refuses
// connections. One that this user may not connect to (another user's, mode 0600, in a
// directory all may write) is not taken over, and neither is one whose backlog is full,
// which a blocking probe would wait on for ever.
TEST(Access, LiveSocketsAtThePathAreKept) {
    struct Case {
        const char* name;
        bool fullBacklog;
    };
    for (const Case c : {Case{"a socket this user may not connect to", false},
                         Case{"a socket whose backlog is full", true}}) {
        SCOPED_TRACE(c.name);
        const TempDir dir = makeTempDir();
        ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
        const std::string path = dir.path + "/murla.sock";
        const int listening = listenAt(path, 0);
        std::vector<int> queued;
        const char* asUser = nullptr;
        if (c.fullBacklog) {
            for (;;) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                const sockaddr_un address = unixAddress(path);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                    0) {
                    ASSERT_EQ(errno, EAGAIN);
                    ::close(fd);
                    break;
                }
                queued.push_back(fd);
            }
        } else {
            // Root may connect to any socket: then murla runs as another user.
            ASSERT_EQ(::chmod(path.c_str(), ::geteuid() == 0 ? 0600 : 0), 0);
            if (::geteuid() == 0) asUser = "65534";
        }
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        const TempDir work = makeTempDir();
        Child child = startAtSocket(path, work, asUser);
        EXPECT_EQ(waitExit(child, kServiceLimit), 1);
        EXPECT_NE(readErr(child).find("listen unix " + path + ": a running service listens there"),
                  std::string::npos)
            << child.err;
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the other socket stays at its path";
        for (const int fd : queued)
            ::close(fd);
        ::close(listening);
    }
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

std::int64_t auditFailuresOf(const ServiceRun& run) {
    const auto metrics = askGet(run.adminPort, "/metrics");
    if (!metrics) return -1;
    const std::string name = "\nmurla_audit_write_failures_total ";
    const std::size_t at = metrics->body.find(name);
    return at == std::string::npos ? -1 : std::stoll(metrics->body.substr(at + name.size()));
}

// A full disk, as a file-size limit gives it (the limit's signal ignored, as a full disk
// sends none): a write is cut short inside a line. The trail keeps only whole lines,
// counts the rest as failures and warns once; the answers are as ever.
TEST(Access, AuditTrailOnAFullDisk) {
    FakeOAuth fake;
    const TempDir place = makeTempDir();
    const std::string audit = place.path + "/audit.log";
    // 8 blocks of 512 bytes: room for some 30 lines.
    ServiceRun run = startService(fake, {.tokenFile = tokenFileExpiringAt("2999-01-01T00:00:00Z"),
                                         .env = {{"MURLA_AUDIT_LOG", audit}},
                                         .shellBefore = "trap '' XFSZ; ulimit -f 8"});
    constexpr int kAsked = 100;
    for (int i = 0; i < kAsked; ++i) {
        const auto answer = askGet(run.port, "/api/token");
        ASSERT_TRUE(answer.has_value());
        ASSERT_EQ(answer->status, 200);
    }
    const auto giveUp = std::chrono::steady_clock::now() + kServiceLimit;
    std::vector<json::object> lines = auditLines(audit);
    while (static_cast<std::int64_t>(lines.size()) + auditFailuresOf(run) < kAsked &&
           std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lines = auditLines(audit);
    }
    const std::string text = readFile(audit).value_or("");
    EXPECT_GT(text.size(), 3000u) << "the file fills up to near its limit";
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "no part of a line: " << text;
    EXPECT_GT(lines.size(), 0u);
    EXPECT_LT(lines.size(), static_cast<std::size_t>(kAsked));
    for (const json::object& line : lines)
        EXPECT_EQ(textOf(line, "event"), "served");
    EXPECT_EQ(static_cast<std::int64_t>(lines.size()) + auditFailuresOf(run), kAsked)
        << "each line either written whole or counted";
    EXPECT_TRUE(waitForErr(run.child, "MURLA_AUDIT_LOG: cannot write to " + audit, kServiceLimit));
    const std::string err = readErr(run.child);
    EXPECT_EQ(err.find("cannot write"), err.rfind("cannot write")) << "warned once: " << err;
}

// After a rotation the path may hold what the trail must not take: a FIFO (whose open
// would block the trail and so the stop), a link into another file, a file others may
// write. Each is warned of, its lines counted, and the orderly stop still ends.
TEST(Access, AuditTrailRefusesWhatARotationLeaves) {
    struct Case {
        const char* name;
        void (*plant)(const std::string& path, const std::string& elsewhere);
        const char* reason;
    };
    const Case cases[] = {
        {"a FIFO",
         [](const std::string& path, const std::string&) { ::mkfifo(path.c_str(), 0600); },
         "a file that is no regular file is there"},
        {"a symbolic link",
         [](const std::string& path, const std::string& elsewhere) {
             ::symlink(elsewhere.c_str(), path.c_str());
         },
         "a symbolic link is there"},
        {"a file others may write",
         [](const std::string& path, const std::string&) {
             writeFile(path, "");
             ::chmod(path.c_str(), 0666);
         },
         "the file is writable by other users (mode 0666)"},
        {"a file of another user",
         [](const std::string& path, const std::string&) {
             writeFile(path, "");
             ::chmod(path.c_str(), 0644);
             if (::chown(path.c_str(), 65534, 65534) != 0) ::unlink(path.c_str());
         },
         "the file belongs to user 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) == "a file of another user" && ::geteuid() != 0) {
            continue;  // only root may give a file away
        }
        AccessRun access(Transport::Tcp,
                         {{"MURLA_AUDIT_LOG", "<audit>"}, {"MURLA_STOP_TIMEOUT", "5"}});
        ASSERT_EQ(access.get("/api/token")->status, 200);
        const std::string elsewhere = access.place.path + "/elsewhere";
        writeFile(elsewhere, "");
        ASSERT_EQ(::rename(access.audit.c_str(), (access.audit + ".1").c_str()), 0);
        c.plant(access.audit, elsewhere);
        // The path is checked once a second at most.
        const auto giveUp = std::chrono::steady_clock::now() + kServiceLimit;
        const std::string warning =
            std::string("cannot write to ") + access.audit + ": " + c.reason;
        while (readErr(access.run.child).find(warning) == std::string::npos &&
               std::chrono::steady_clock::now() < giveUp) {
            ASSERT_EQ(access.get("/api/token")->status, 200);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_NE(readErr(access.run.child).find(warning), std::string::npos)
            << access.run.child.err;
        EXPECT_EQ(readFile(elsewhere), "") << "no line reaches another file";
        sendSignal(access.run.child, SIGTERM);
        EXPECT_EQ(waitExit(access.run.child, kServiceLimit), 0) << "the stop ends";
    }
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
