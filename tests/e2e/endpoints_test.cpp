// The two endpoints seen from outside: build/murla in a fresh working directory with a
// token file the test writes, the fake OAuth service as its provider, and plain HTTP
// requests on loopback connections of their own.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fake_oauth.h"
#include "plain_log.h"
#include "process.h"
#include "token/rfc3339.h"
#include "token/token_record.h"

namespace murla::test {
namespace {

// Runs a real murla process against a fake OAuth provider and checks what its greeting and token
// endpoints answer, log and store. A test queues the fake's answers first, because startMurla may
// trigger a start-time fetch that uses up the first of them. Requests then go out through get, ask
// or sendRequest and come back through receive. The fake's request count shows whether a renewal
// took place, and newLines, whose position is kept in Served, yields the log lines added since its
// previous call. Clock readings around a request bound the expiry that its renewal may produce.
std::int64_t unixSecondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

using namespace std::chrono_literals;

constexpr auto kLimit = 90s;  // a guard against hangs only

const std::string kGreetingBody =
    R"({"msg":"Hello, I am murla. Please go to https://projects.example.org/murla to get more details."})"
    "\n";
const std::string kNoTokenBody =
    R"({"message":"No Available Token, please concat the Admin: murla-admin@example.org. Thanks!"})"
    "\n";
const std::string kJsonType = "application/json; charset=utf-8";
// Compared as a prefix, since the provider's own failure details follow it in the log line.
const std::string kNotSuccess = "The response of fetch Baidu access token not success: ";
// Doubles as the mark from which newLines starts counting.
const LogLine kReadyLine{"info", "Murla is ready to go!"};
const LogLine kExpiresLine{"info", "Token expires, try to refresh one."};
const LogLine kStartLine{"info", "Start fetching token"};
const LogLine kWriteLine{"info", "Write updated token to file"};

// The access token is pasted in without JSON escaping, so it must hold no quote or backslash.
// BaseTime and expires_in are fixed and together point to 01:00 on 2020-01-01, so a file expiring
// in 2999 also shows that ExpiresTime alone decides.
std::string tokenFile(std::string_view accessToken, std::string_view expiresTime) {
    return R"({"access_token":")" + std::string(accessToken) +
           R"(","expires_in":3600,"refresh_token":"r","BaseTime":"2020-01-01T00:00:00Z",)"
           R"("ExpiresTime":")" +
           std::string(expiresTime) + R"("})";
}

const std::string kValidFile = tokenFile("held-token", "2999-01-01T00:00:00Z");
const std::string kExpiredFile = tokenFile("old-token", "2020-01-01T00:00:01Z");
// 32472144000 is 2999-01-01T00:00:00Z in Unix seconds, and 1577836801 below is one second into
// 2020.
const std::string kValidBody = R"({"Token":"held-token","ExpiresTime":32472144000})"
                               "\n";
const std::string kExpiredBody = R"({"Token":"old-token","ExpiresTime":1577836801})"
                                 "\n";

// ---- A plain HTTP/1.1 client: one request per connection, read to the close.

struct Socket {
    int fd = -1;
    Socket() = default;
    explicit Socket(int descriptor) : fd(descriptor) {}
    // Leaves -1 behind, so the moved-from object's destructor closes nothing and the descriptor
    // has one owner. Moving is what lets sockets be returned and kept in a vector.
    Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Socket& operator=(Socket&&) = delete;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// Gives nullopt when the port does not accept, which startMurla uses as its readiness probe; on
// those paths the local Socket closes the descriptor.
std::optional<Socket> tryConnect(int port) {
    Socket socket(::socket(AF_INET, SOCK_STREAM, 0));
    if (socket.fd < 0) return std::nullopt;
    // A read that stays silent for 60 seconds fails instead of hanging the test; receive then
    // treats it as the end of the answer.
    timeval guard{60, 0};
    ::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::nullopt;
    }
    return socket;
}

// Connection: close is required, because receive reads until the server closes and would otherwise
// sit out the receive timeout.
std::string getRequest(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: murla\r\nConnection: close\r\n\r\n";
}

// Returns as soon as the request is written, without reading, so that a test can have several
// requests open at once. Throws if it cannot connect or send.
Socket sendRequest(int port, std::string_view request) {
    std::optional<Socket> socket = tryConnect(port);
    if (!socket) throw std::runtime_error("cannot connect to murla");
    while (!request.empty()) {
        // send may take just part of the request, hence the loop; MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t sent = ::send(socket->fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (sent <= 0) throw std::runtime_error("cannot send to murla");
        request.remove_prefix(static_cast<std::size_t>(sent));
    }
    return std::move(*socket);
}

struct Answer {
    int status = 0;
    std::string contentType;
    std::string body;
};

// Reads to the close and splits at the first blank line. Bytes that are no complete HTTP/1.1 head
// give status 0, which fails the caller's status check. The body is whatever follows the head,
// unaltered, so chunked framing or surplus bytes would show up in a body comparison.
Answer receive(Socket& socket) {
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::recv(socket.fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    Answer answer;
    const auto headEnd = bytes.find("\r\n\r\n");
    if (!bytes.starts_with("HTTP/1.1 ") || headEnd == std::string::npos) return answer;
    // "HTTP/1.1 " is nine characters long, so the three status digits start at index 9.
    answer.status = std::stoi(bytes.substr(9, 3));
    // The two extra characters keep the CRLF of the last header line, without which the pattern
    // below would miss a Content-Type that comes last.
    const std::string head = bytes.substr(0, headEnd + 2);
    std::smatch type;
    if (std::regex_search(head, type,
                          std::regex("\r\ncontent-type: ([^\r]*)\r\n", std::regex::icase))) {
        answer.contentType = type[1];
    }
    answer.body = bytes.substr(headEnd + 4);
    return answer;
}

Answer ask(int port, std::string_view request) {
    Socket socket = sendRequest(port, request);
    return receive(socket);
}

Answer get(int port, std::string_view target) {
    return ask(port, getRequest(target));
}

// Whether murla has begun answering on the connection.
bool answerArrived(const Socket& socket) {
    // The zero timeout makes this a look at the present moment, not a wait. A connection closed by
    // murla counts as arrived too.
    pollfd entry{socket.fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

// ---- murla with the fake as its provider.

struct Launch {
    std::optional<std::string> tokenFile;  // ./token.json, if any
    bool oneCpu = false;  // one io thread: a request that blocked it would hold up all others
};

// Members are destroyed in reverse order, so the child goes before the directory it runs in.
struct Served {
    TempDir dir;
    Child child;
    int port = 0;
    std::size_t linesSeen = 0;  // log lines already handed out by newLines
};

// The CPU this test may run on first, for an affinity mask of one.
std::string firstCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) return std::to_string(cpu);
        }
    }
    return "0";
}

// Starts murla, waits for its ready line and for its port to accept.
Served startMurla(const FakeOAuth& fake, Launch launch) {
    Served served{makeTempDir(), {}, freePort(), 0};
    // Must come before the start, since the token held at the beginning is read from this file.
    if (launch.tokenFile) writeFile(served.dir.path + "/token.json", *launch.tokenFile);
    ProcessOptions options;
    // A zone far from UTC: the answer's seconds must not depend on it.
    options.env = baseEnv({{"CLIENT_ID", "e2e-client"},
                           {"CLIENT_SECRET", "e2e-secret"},
                           {"PORT", std::to_string(served.port)},
                           {"TZ", "XYZ+5"},
                           {"HTTPS_PROXY", fake.proxyUrl()},
                           {"NO_PROXY", ""},
                           {"SSL_CERT_FILE", fake.caFile()}});
    options.workDir = served.dir.path;
    std::string exe = murlaBinary();
    if (launch.oneCpu) {
        // exe is copied into the arguments before it is overwritten, so taskset pins itself to one
        // CPU and then runs murla with that mask.
        options.args = {"-c", firstCpu(), exe};
        exe = "/usr/bin/taskset";
    }
    served.child = start(exe, options);
    EXPECT_TRUE(waitForErr(served.child, "Murla is ready to go!", kLimit)) << readErr(served.child);
    // The ready line does not yet mean that the port accepts, so connections are tried until one
    // succeeds. Running out of time is not reported here; the test's first request then throws.
    const auto giveUp = std::chrono::steady_clock::now() + kLimit;
    while (!tryConnect(served.port) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(20ms);
    }
    return served;
}

// The service's log lines after the ready line that no earlier call returned.
std::vector<LogLine> newLines(Served& served) {
    const std::vector<LogLine> all = parsePlainLog(readErr(served.child));
    const auto ready = std::find(all.begin(), all.end(), kReadyLine);
    // With the ready line at index 2, the first call starts at 3. Without a ready line this is the
    // end of the log, so nothing is returned.
    const std::size_t afterReady =
        ready == all.end() ? all.size() : static_cast<std::size_t>(ready - all.begin()) + 1;
    // The later of the two positions wins, and the cap at the log's size keeps the iterator below
    // in range.
    const std::size_t from = std::min(std::max(afterReady, served.linesSeen), all.size());
    served.linesSeen = all.size();
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

std::string describe(const std::vector<LogLine>& lines) {
    std::string out;
    for (const LogLine& line : lines)
        out += line.level + ": " + line.message + "\n";
    return out;
}

std::optional<std::string> storedToken(const Served& served) {
    return readFile(served.dir.path + "/token.json");
}

// The expiry of the stored token as Unix seconds.
std::optional<std::int64_t> storedExpiry(const Served& served) {
    const auto file = storedToken(served);
    std::smatch match;
    if (!file || !std::regex_search(*file, match, std::regex(R"("ExpiresTime":"([^"]*)\")"))) {
        return std::nullopt;
    }
    const auto instant = parseRfc3339(match[1].str());
    if (!instant) return std::nullopt;
    return instant->unixSeconds;
}

// Builds the expected body without escaping, so the case with <, > and & spells its body out by
// hand.
std::string viewBody(std::string_view accessToken, std::int64_t expiresTime) {
    return R"({"Token":")" + std::string(accessToken) + R"(","ExpiresTime":)" +
           std::to_string(expiresTime) + "}\n";
}

// Waits until the fake has recorded `count` requests.
bool waitForRequests(const FakeOAuth& fake, std::size_t count) {
    const auto giveUp = std::chrono::steady_clock::now() + kLimit;
    while (fake.requests().size() < count) {
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// ---- The greeting

TEST(Endpoints, GreetingWhateverTheTokenState) {
    struct Case {
        const char* name;
        std::optional<std::string> tokenFile;
    };
    // The three states a start can find: no file, a usable token and an expired one.
    const Case cases[] = {
        {"no token held", std::nullopt},
        {"valid token held", kValidFile},
        {"expired token held", kExpiredFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOAuth fake;
        fake.setFallback(providerFailure());  // the start-time fetch, where there is one, fails
        Served served = startMurla(fake, {.tokenFile = c.tokenFile});
        // The number of start-time fetches differs between the cases, so the count after the start
        // is the baseline, not a fixed number.
        const std::size_t calls = fake.requests().size();
        newLines(served);

        const Answer answer = get(served.port, "/");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.contentType, kJsonType);
        EXPECT_EQ(answer.body, kGreetingBody);
        EXPECT_EQ(fake.requests().size(), calls) << "the greeting never renews";
        EXPECT_TRUE(waitForOut(served.child, "/\n", kLimit)) << "its access line";
        const auto lines = newLines(served);
        EXPECT_TRUE(lines.empty()) << describe(lines);
    }
}

// ---- The token endpoint

TEST(Endpoints, NoTokenHeldAnswers404WithoutCallingTheProvider) {
    FakeOAuth fake;
    fake.setFallback(providerFailure());
    Served served = startMurla(fake, {});
    ASSERT_EQ(fake.requests().size(), 1u) << "the start-time fetch, which fails";
    newLines(served);

    // The second round shows that a 404 leaves no state behind that would make the next request
    // answer differently or call the provider.
    for (int round = 0; round < 2; ++round) {
        const Answer answer = get(served.port, "/api/token");
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.contentType, kJsonType);
        EXPECT_EQ(answer.body, kNoTokenBody);
    }
    EXPECT_EQ(fake.requests().size(), 1u);
    const auto lines = newLines(served);
    EXPECT_TRUE(lines.empty()) << describe(lines);
    EXPECT_FALSE(storedToken(served).has_value());
}

TEST(Endpoints, UnexpiredTokenIsAnsweredWithoutARenewal) {
    struct Case {
        const char* name;
        std::string tokenFile;
        std::string request;
        std::string body;
    };
    // Content-Length matches the 29 bytes of the form body. Both the query and the body look like
    // a demand for a new token, yet the held one must come back.
    const std::string withQueryAndBody =
        "GET /api/token?refresh=true&force=1 HTTP/1.1\r\nHost: murla\r\nConnection: close\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 29\r\n\r\n"
        "grant_type=client_credentials";
    // 10:00 at +08:00 is 02:00 UTC, 7200 seconds after 32472144000, which gives 32472151200. The
    // fraction .999999999 would push the result up by one if it were rounded.
    const Case cases[] = {
        {"far-future expiry", kValidFile, getRequest("/api/token"), kValidBody},
        {"offset applied and fraction dropped",
         tokenFile("held-token", "2999-01-01T10:00:00.999999999+08:00"), getRequest("/api/token"),
         viewBody("held-token", 32472151200)},
        {"a fraction just below the next second, in UTC",
         tokenFile("held-token", "2999-01-01T00:00:00.999999999Z"), getRequest("/api/token"),
         kValidBody},
        {"<, > and & escaped", tokenFile("a<b>&c", "2999-01-01T00:00:00Z"),
         getRequest("/api/token"),
         R"({"Token":"a\u003cb\u003e\u0026c","ExpiresTime":32472144000})"
         "\n"},
        {"an empty access token is answered as it is", tokenFile("", "2999-01-01T00:00:00Z"),
         getRequest("/api/token"), viewBody("", 32472144000)},
        {"query string and body ignored", kValidFile, withQueryAndBody, kValidBody},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOAuth fake;
        fake.setFallback(providerFailure());  // the empty token's start-time fetch fails
        Served served = startMurla(fake, {.tokenFile = c.tokenFile});
        const std::size_t calls = fake.requests().size();
        newLines(served);

        const Answer answer = ask(served.port, c.request);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.contentType, kJsonType);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(fake.requests().size(), calls);
        const auto lines = newLines(served);
        EXPECT_TRUE(lines.empty()) << describe(lines);
        // Compared as a whole string, so even rewriting the same token in another layout would
        // fail.
        EXPECT_EQ(storedToken(served), c.tokenFile) << "the token file is left alone";
    }
}

TEST(Endpoints, ExpiredTokenIsRenewedBeforeTheAnswer) {
    FakeOAuth fake;
    // Answers are handed out in the order queued. The failure keeps the old token in place past
    // the start, so that the request below is the one that renews it.
    fake.enqueue(providerFailure());  // the start-time fetch
    fake.enqueue(tokenAnswer("renewed-token", 7200, "renewed-refresh"));
    Served served = startMurla(fake, {.tokenFile = kExpiredFile});
    newLines(served);

    // The service stamps with the real-time clock; time() reads a coarser one that
    // can lag it across a second's boundary.
    const std::int64_t before = unixSecondsNow();
    const Answer answer = get(served.port, "/api/token");
    const std::int64_t after = unixSecondsNow();

    // The order matters: expiry noticed, fetch started, file written. These lines are read after
    // the answer, which shows that the renewal came first.
    EXPECT_EQ(newLines(served), (std::vector<LogLine>{kExpiresLine, kStartLine, kWriteLine}));
    ASSERT_EQ(fake.requests().size(), 2u);
    const auto file = storedToken(served);
    ASSERT_TRUE(file.has_value());
    // The check stops before BaseTime, whose value depends on when the test runs.
    EXPECT_TRUE(file->starts_with(R"({"access_token":"renewed-token","expires_in":7200,)"
                                  R"("refresh_token":"renewed-refresh",)"))
        << *file;
    const auto expiry = storedExpiry(served);
    ASSERT_TRUE(expiry.has_value()) << *file;
    // BaseTime is taken while the request is open, so the expiry lies in this window.
    EXPECT_GE(*expiry, before + 7200);
    EXPECT_LE(*expiry, after + 7200);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, viewBody("renewed-token", *expiry));

    // The renewed token is now simply held.
    EXPECT_EQ(get(served.port, "/api/token").body, answer.body);
    EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(Endpoints, FailedRenewalAnswersTheOldTokenAndItsPastExpiry) {
    struct Case {
        const char* name;
        std::string tokenFile;
        std::string body;
    };
    // 10:00 at +08:00 on 2020-06-01 is 02:00 UTC, or 1590976800. A file without ExpiresTime counts
    // as expired and answers -62135596800, which is 0001-01-01T00:00:00Z.
    const Case cases[] = {
        {"long expired", kExpiredFile, kExpiredBody},
        {"offset applied and fraction dropped",
         tokenFile("old-token", "2020-06-01T10:00:00.999999999+08:00"),
         viewBody("old-token", 1590976800)},
        {"no expiry: the zero instant", R"({"access_token":"old-token"})",
         viewBody("old-token", -62135596800)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOAuth fake;
        fake.setFallback(providerFailure());
        Served served = startMurla(fake, {.tokenFile = c.tokenFile});
        ASSERT_EQ(fake.requests().size(), 1u) << "the start-time fetch";
        newLines(served);

        // Each request that finds the token expired tries a renewal of its own.
        for (std::size_t round = 1; round <= 2; ++round) {
            const Answer answer = get(served.port, "/api/token");
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.contentType, kJsonType);
            EXPECT_EQ(answer.body, c.body);
            EXPECT_EQ(fake.requests().size(), 1 + round);
            const auto lines = newLines(served);
            // Fatal on a mismatch, because the lines below are indexed.
            ASSERT_EQ(lines.size(), 3u) << describe(lines);
            EXPECT_EQ(lines[0], kExpiresLine);
            EXPECT_EQ(lines[1], kStartLine);
            EXPECT_EQ(lines[2].level, "error");
            EXPECT_TRUE(lines[2].message.starts_with(kNotSuccess)) << lines[2].message;
        }
        EXPECT_EQ(storedToken(served), c.tokenFile);
    }
}

// ---- Renewals hold up only their own request

TEST(Endpoints, HeldRenewalHoldsUpOnlyItsOwnRequest) {
    constexpr std::size_t kOthers = 16;
    FakeOAuth fake;
    fake.enqueue(providerFailure());  // the start-time fetch
    // The first request's renewal is answered only once the others' renewals and the
    // release have reached the fake; every other renewal fails at once.
    FakeAnswer held = tokenAnswer("renewed-token", 7200);
    // Start-time fetch, first renewal, 16 others and the release make 19 requests, so the held
    // answer leaves the fake at the nineteenth.
    held.waitForRequests = 1 + 1 + kOthers + 1;
    fake.enqueue(held);
    fake.setFallback(providerFailure());
    // With one CPU, a renewal that blocked its thread would leave none to serve the others, and
    // the test would fail instead of passing by luck on a larger machine.
    Served served = startMurla(fake, {.tokenFile = kExpiredFile, .oneCpu = true});

    Socket first = sendRequest(served.port, getRequest("/api/token"));
    // The others may be sent only after this, or one of their renewals could take the held answer
    // in place of the first.
    ASSERT_TRUE(waitForRequests(fake, 2)) << "the first request's renewal reached the fake";

    std::vector<Socket> others;
    for (std::size_t i = 0; i < kOthers; ++i)
        others.push_back(sendRequest(served.port, getRequest("/api/token")));
    for (std::size_t i = 0; i < kOthers; ++i) {
        SCOPED_TRACE(i);
        const Answer answer = receive(others[i]);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, kExpiredBody) << "the held token, while the renewal is out";
    }
    // 18 requests so far, one short of the 19 that free the held answer, so the check on the first
    // connection below cannot race with it.
    EXPECT_EQ(fake.requests().size(), 2 + kOthers);
    EXPECT_FALSE(answerArrived(first)) << "its renewal is still held by the fake";

    // Its own renewal fails, but the held one may finish before or after that, so either token
    // could be answered and just the status is checked.
    EXPECT_EQ(get(served.port, "/api/token").status, 200);  // the release
    const Answer answer = receive(first);
    EXPECT_EQ(answer.status, 200);
    const auto expiry = storedExpiry(served);
    ASSERT_TRUE(expiry.has_value());
    EXPECT_EQ(answer.body, viewBody("renewed-token", *expiry));
}

TEST(Endpoints, ConcurrentRenewalsDoNotWaitForOneAnother) {
    constexpr std::size_t kRenewals = 6;
    FakeOAuth fake;
    fake.enqueue(providerFailure());  // the start-time fetch
    // Each renewal is answered only once all of them have reached the fake: renewals that
    // queued behind one another would get the fake's 503 instead of a token.
    for (std::size_t i = 1; i <= kRenewals; ++i) {
        FakeAnswer answer =
            tokenAnswer("renewed-" + std::to_string(i), static_cast<std::int64_t>(i) * 100000);
        // The start-time fetch and six renewals make 7, so no token is handed out until the sixth
        // renewal has arrived.
        answer.waitForRequests = 1 + kRenewals;
        fake.enqueue(answer);
    }
    Served served = startMurla(fake, {.tokenFile = kExpiredFile, .oneCpu = true});

    // The service stamps with the real-time clock; time() reads a coarser one that
    // can lag it across a second's boundary.
    const std::int64_t before = unixSecondsNow();
    // The requests must all be sent before the first answer is read; reading earlier would wait
    // for an answer that is held until the later requests arrive.
    std::vector<Socket> requests;
    for (std::size_t i = 0; i < kRenewals; ++i)
        requests.push_back(sendRequest(served.port, getRequest("/api/token")));
    std::vector<Answer> answers;
    for (Socket& request : requests)
        answers.push_back(receive(request));
    const std::int64_t after = unixSecondsNow();

    EXPECT_EQ(fake.requests().size(), 1 + kRenewals);
    const std::regex view(R"re(\{"Token":"renewed-(\d+)","ExpiresTime":(\d+)\}\n)re");
    // A request may answer with a token that another renewal stored in the meantime, so the number
    // in the token is read from the body and not tied to the request's position.
    for (const Answer& answer : answers) {
        EXPECT_EQ(answer.status, 200);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(answer.body, match, view)) << answer.body;
        // One reading of the held token: the expiry belongs to the token answered.
        const std::int64_t lifetime = std::stoll(match[1].str()) * 100000;
        const std::int64_t expiry = std::stoll(match[2].str());
        EXPECT_GE(expiry, before + lifetime) << answer.body;
        EXPECT_LE(expiry, after + lifetime) << answer.body;
    }
}

}  // namespace
}  // namespace murla::test
