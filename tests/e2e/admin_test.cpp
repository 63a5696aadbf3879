// The admin listener seen from outside: health, readiness in each token state, and
// metrics read back with a small text-format reader, against build/murla and the fake
// OAuth service.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "notify_socket.h"
#include "plain_log.h"
#include "prom_text.h"
#include "service_run.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;

// Runs the real service as a child process for each scenario and judges it by its HTTP answers,
// its output and the requests that reach a fake token provider. The fake's queued answers and the
// token file decide which token the service holds, so both are set up before startService, whose
// start-time fetch may already take the first answer. Requests to run.port then drive renewals,
// while run.adminPort is asked for health, readiness and metrics. Counters are read through
// scrapeOf, and the small name builders give the exact series to look up in a scrape.
const std::string kValidFile = tokenFileExpiringAt("2999-01-01T00:00:00Z");
// One second past midnight, which is 1577836801 as a Unix time; the renewal test expects that
// number in the expiry metric.
const std::string kExpiredFile = tokenFileExpiringAt("2020-01-01T00:00:01Z", "old-token");
const std::string kTextType = "text/plain; charset=utf-8";

// Uses EXPECT throughout, as ASSERT cannot be used in a function that returns a value. Without an
// answer the caller gets an empty scrape, and the test is already marked as failed.
Scrape scrapeOf(const ServiceRun& run) {
    const auto answer = askGet(run.adminPort, "/metrics");
    EXPECT_TRUE(answer.has_value());
    if (!answer) return {};
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(headerOf(*answer, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    Scrape scrape = readScrape(answer->body);
    EXPECT_EQ(scrape.error, "");
    return scrape;
}

// The label order is part of the key: requests("/", 200) gives
// murla_http_requests_total{route="/",status="200"}, and a series written with its labels the
// other way round would not match.
std::string requests(std::string_view route, int status) {
    return "murla_http_requests_total{route=\"" + std::string(route) + "\",status=\"" +
           std::to_string(status) + "\"}";
}

// A histogram's _count series grows by one for each observation. It has no status label, so it
// covers a route's answers of every status together.
std::string durationCount(std::string_view route) {
    return "murla_http_request_duration_seconds_count{route=\"" + std::string(route) + "\"}";
}

TEST(AdminListener, HealthAndNothingElseOutsideTheThreeRoutes) {
    FakeOAuth fake;
    ServiceRun run = startService(fake, {.tokenFile = kValidFile});
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"health", "GET", "/healthz", 200, "ok\n"},
        {"health with a query", "GET", "/healthz?verbose=1", 200, "ok\n"},
        {"a trailing slash is not redirected", "GET", "/healthz/", 404, "404 page not found"},
        {"no case folding", "GET", "/HEALTHZ", 404, "404 page not found"},
        {"another method", "POST", "/healthz", 404, "404 page not found"},
        {"the service's routes are not here", "GET", "/api/token", 404, "404 page not found"},
        {"nor its greeting", "GET", "/", 404, "404 page not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The Content-Length header goes out with each row, so that the POST row states an empty
        // body and the server has nothing more to wait for.
        const auto answer = askGet(run.adminPort, c.target, "Content-Length: 0\r\n", c.method);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
        if (c.status == 200) {
            EXPECT_EQ(headerOf(*answer, "Content-Type"), kTextType);
        }
    }
    EXPECT_EQ(askGet(run.adminPort, "/readyz").value().status, 200);
    EXPECT_EQ(scrapeOf(run).types.count("murla_build_info"), 1u);

    // The admin requests above wrote no access-log line: the first line is this one's.
    ASSERT_EQ(askGet(run.port, "/").value().status, 200);
    // The line comes from another process and may arrive after the answer. Waiting for it also
    // keeps the next check honest: on empty output both of its sides would be npos and it would
    // pass.
    ASSERT_TRUE(waitForOut(run.child, "\n", kServiceLimit));
    const std::string out = readOut(run.child);
    // The first line feed is also the last byte, so there is exactly one line.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    EXPECT_NE(out.find("GET     /\n"), std::string::npos) << out;
}

// Everything the admin port sends back on one connection that asks to be closed.
std::string wholeExchange(int port, std::string_view request) {
    // Reads raw bytes until the server closes, because a parsed answer would not show whether body
    // bytes follow a HEAD answer. The request must therefore ask for the close. A failed
    // connection or a short send gives an empty string.
    Connection connection = connectLoopback(port);
    if (connection.fd < 0) return {};
    // MSG_NOSIGNAL turns a connection the server has already closed into an error return; without
    // it SIGPIPE would end the whole test program.
    if (::send(connection.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return {};
    }
    std::string bytes;
    char buffer[4096];
    for (;;) {
        pollfd poller{connection.fd, POLLIN, 0};
        // The 20 seconds apply to each wait, not to the whole exchange. On a timeout, as on a
        // close or an error, whatever has arrived so far is returned.
        if (::poll(&poller, 1, 20'000) <= 0) return bytes;
        const ssize_t count = ::recv(connection.fd, buffer, sizeof buffer, 0);
        if (count <= 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

// HEAD answers as GET does, with the head GET's would have and no body.
TEST(AdminListener, ProbesAnswerHeadWithoutABody) {
    FakeOAuth fake;
    fake.enqueue(providerFailure());
    ServiceRun run = startService(fake, {.tokenFile = std::nullopt});
    struct Row {
        const char* target;
        std::string status;  // no token is held: not ready
    };
    for (const Row& row : {Row{"/healthz", "200 OK"}, Row{"/readyz", "503 Service Unavailable"}}) {
        SCOPED_TRACE(row.target);
        // Begins with the blank that follows the method, so that GET and HEAD send the same bytes
        // after their names.
        const std::string request =
            std::string(" ") + row.target + " HTTP/1.1\r\nHost: murla\r\nConnection: close\r\n\r\n";
        const std::string got = wholeExchange(run.adminPort, "GET" + request);
        const std::string head = wholeExchange(run.adminPort, "HEAD" + request);
        const std::size_t getEnd = got.find("\r\n\r\n");
        ASSERT_NE(getEnd, std::string::npos) << got;
        EXPECT_TRUE(head.starts_with("HTTP/1.1 " + row.status + "\r\n")) << head;
        // A body would follow the blank line, so a head that ends with it carried none.
        EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
        EXPECT_NE(head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
        // Returns the whole "Content-Length: N" field, or an empty string when there is none. If
        // it is the last field of the cut GET head, no carriage return follows; the count is then
        // huge and substr stops at the end of the text.
        const auto length = [](const std::string& text) {
            const std::size_t at = text.find("Content-Length: ");
            return at == std::string::npos ? std::string()
                                           : text.substr(at, text.find('\r', at) - at);
        };
        EXPECT_EQ(length(head), length(got.substr(0, getEnd)));
        // The 4 is the length of the blank-line separator, so at least one byte must come after
        // it.
        EXPECT_GT(got.size(), getEnd + 4) << "GET carries the body";
    }
}

// The usual process_* series, read from the process when scraped.
TEST(AdminListener, ProcessMetricsDescribeTheRunningProcess) {
    FakeOAuth fake;
    ServiceRun run = startService(fake, {.tokenFile = kValidFile});
    const double now = static_cast<double>(std::time(nullptr));
    const Scrape scrape = scrapeOf(run);
    EXPECT_GT(scrape.valueOr0("process_resident_memory_bytes"), 1024 * 1024);
    EXPECT_GE(scrape.valueOr0("process_virtual_memory_bytes"),
              scrape.valueOr0("process_resident_memory_bytes"));
    EXPECT_GE(scrape.valueOr0("process_cpu_seconds_total"), 0);
    // The check above would also pass if the series were missing and read as 0; this one requires
    // it to be there.
    EXPECT_TRUE(scrape.value("process_cpu_seconds_total").has_value());
    // Standard streams, the listening sockets, the loops' descriptors and this scrape's.
    EXPECT_GE(scrape.valueOr0("process_open_fds"), 6);
    EXPECT_LT(scrape.valueOr0("process_open_fds"), scrape.valueOr0("process_max_fds"));
    // Started by this test, moments ago (boot time and ticks round to the second).
    EXPECT_LE(scrape.valueOr0("process_start_time_seconds"), now + 2);
    EXPECT_GT(scrape.valueOr0("process_start_time_seconds"), now - 120);
    // Each connection is a descriptor while it is open: closing 20 gives back 20. (The
    // first scrape may still count a connection of the start's own probing, so the
    // count is compared before and after the closing, not with that scrape.)
    const auto openFds = [&run] { return scrapeOf(run).valueOr0("process_open_fds"); };
    std::vector<Connection> held;
    for (int i = 0; i < 20; ++i)
        held.push_back(connectLoopback(run.port));
    // A connection is complete for the client before the service has accepted it, so the count can
    // lag behind. The loop polls up to 200 times, 20 ms apart, until 20 more descriptors show than
    // in the first scrape.
    double holding = openFds();
    for (int i = 0; i < 200 && holding < scrape.valueOr0("process_open_fds") + 20; ++i) {
        std::this_thread::sleep_for(20ms);
        holding = openFds();
    }
    held.clear();
    double released = openFds();
    // The service notices the closed connections in its own time, so this polls in the same way.
    // It stops on the very condition expected below; a descriptor leak runs out the rounds and
    // fails there.
    for (int i = 0; i < 200 && released > holding - 20; ++i) {
        std::this_thread::sleep_for(20ms);
        released = openFds();
    }
    EXPECT_LE(released, holding - 20);
}

// Each row starts a fresh service whose token file and single scripted answer fix the state it
// begins in, then compares the readiness answer with that state.
TEST(AdminListener, ReadinessFollowsTheHeldToken) {
    struct Case {
        const char* name;
        std::optional<std::string> tokenFile;
        std::optional<FakeAnswer> startFetch;  // none: no start-time fetch is due
        int status;
        std::string bodyStart;
        std::string bodyPart;  // a part that must appear after the start
    };
    const Case cases[] = {
        {"a valid token", kValidFile, std::nullopt, 200, "ok\n", ""},
        {"an expired token renewed at start", kExpiredFile, tokenAnswer("new-token", 3600), 200,
         "ok\n", ""},
        {"no token: the start fetch was refused", std::nullopt, providerFailure(), 503,
         "no token held; last renewal failed: ", "scripted failure"},
        {"an expired token whose renewal was refused", kExpiredFile, providerFailure(), 503,
         "token expired at 2020-01-01T00:00:01Z; last renewal failed: ", "scripted failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOAuth fake;
        if (c.startFetch) fake.enqueue(*c.startFetch);
        ServiceRun run = startService(fake, {.tokenFile = c.tokenFile});
        // Shows that the row reached its state in the intended way: a valid token causes no fetch,
        // while a missing or expired one causes exactly one.
        EXPECT_EQ(fake.requests().size(), c.startFetch ? 1u : 0u);
        const auto answer = askGet(run.adminPort, "/readyz");
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(headerOf(*answer, "Content-Type"), kTextType);
        EXPECT_TRUE(answer->body.starts_with(c.bodyStart)) << answer->body;
        // The search begins after the fixed start of the body. For the "ok" rows the part is empty
        // and is found at once, at position 3 of the three-byte "ok\n".
        EXPECT_NE(answer->body.find(c.bodyPart, c.bodyStart.size()), std::string::npos)
            << answer->body;
        EXPECT_EQ(answer->body.find('\n'), answer->body.size() - 1) << "one line";
        EXPECT_EQ(answer->body.find("service-secret"), std::string::npos);
    }
}

// The three queued answers are used in order: the start-time fetch, the renewal refused on the
// first /api/token request and the one that succeeds on the second. Changing the order of the
// requests changes which answer each one meets.
TEST(AdminListener, ReadinessGoesWhenTheTokenExpiresAndComesBackWithARenewal) {
    FakeOAuth fake;
    fake.enqueue(tokenAnswer("short-lived", 1));  // the start-time fetch
    fake.enqueue(providerFailure());
    fake.enqueue(tokenAnswer("renewed", 3600));
    ServiceRun run = startService(fake, {});
    EXPECT_EQ(askGet(run.adminPort, "/readyz")->body, "ok\n");

    std::this_thread::sleep_for(2100ms);  // past the one-second lifetime, whatever the load
    auto answer = askGet(run.adminPort, "/readyz");
    EXPECT_EQ(answer->status, 503);
    EXPECT_TRUE(answer->body.starts_with("token expired at 20")) << answer->body;
    // The only fetch so far succeeded, so the text has no failed renewal to name yet.
    EXPECT_EQ(answer->body.find("last renewal failed"), std::string::npos) << answer->body;

    // The route still answers 200 after the refusal, while readiness stays at 503: the two are
    // judged separately.
    EXPECT_EQ(askGet(run.port, "/api/token").value().status, 200);  // its renewal is refused
    answer = askGet(run.adminPort, "/readyz");
    EXPECT_EQ(answer->status, 503);
    EXPECT_NE(answer->body.find("; last renewal failed: "), std::string::npos) << answer->body;

    EXPECT_EQ(askGet(run.port, "/api/token").value().status, 200);  // renewed
    EXPECT_EQ(askGet(run.adminPort, "/readyz")->body, "ok\n");
    // One fetch at the start and one for each /api/token request. The readiness requests added
    // none, so asking for readiness does not itself renew the token.
    EXPECT_EQ(fake.requests().size(), 3u);
}

// Counts lines whose whole message equals the text; a longer message that merely contains it does
// not count.
std::size_t linesSaying(const std::string& err, std::string_view message) {
    std::size_t count = 0;
    for (const LogLine& line : parsePlainLog(err))
        if (line.message == message) ++count;
    return count;
}

// A start whose fetch failed holds no token. With background renewal on it fetches
// again after 1 s, then 2 s (each shortened by at most half), until one brings a token;
// the token is then served and readiness and the service manager's status follow.
// Without it nothing is fetched until the service is restarted.
TEST(AdminListener, TokenlessStartRecoversOnlyWithBackgroundRenewal) {
    constexpr std::string_view kRecoveryLine =
        "Fetching a token in the background, as none is held";
    {
        SCOPED_TRACE("MURLA_REFRESH_BEFORE set");
        FakeOAuth fake;
        fake.enqueue(providerFailure());  // the start-time fetch
        fake.enqueue(providerFailure());  // the first in the background
        fake.enqueue(tokenAnswer("recovered", 3600));
        const TempDir notifyDir = makeTempDir();
        const NotifySocket notify(notifyDir.path + "/notify");
        ServiceRun run = startService(
            fake, {.env = {{"MURLA_REFRESH_BEFORE", "300"}, {"NOTIFY_SOCKET", notify.path}}});
        // Before the second request no token can be held for at least a second.
        if (fake.requests().size() < 2) {
            EXPECT_EQ(askGet(run.port, "/api/token").value().status, 404);
        }

        // Holds the times at which this loop noticed the requests, not those at which they
        // arrived; polling every 5 ms keeps the difference small.
        std::vector<std::chrono::steady_clock::time_point> arrivals;
        const auto giveUp = std::chrono::steady_clock::now() + kServiceLimit;
        while (arrivals.size() < 3 && std::chrono::steady_clock::now() < giveUp) {
            while (arrivals.size() < fake.requests().size())
                arrivals.push_back(std::chrono::steady_clock::now());
            std::this_thread::sleep_for(5ms);
        }
        // Has to stop the test on failure, since the lines below index all three entries.
        ASSERT_EQ(arrivals.size(), 3u) << readErr(run.child);
        // Pauses of 1 s and 2 s shortened by half are 500 ms and 1000 ms. Both bounds allow 50 ms
        // less, for arrivals that were noticed late.
        EXPECT_GE(arrivals[1] - arrivals[0], 450ms);
        EXPECT_GE(arrivals[2] - arrivals[1], 950ms);

        std::optional<HttpAnswer> token;
        // The fake counts a request before the service has received and stored the answer, so a
        // 404 is still possible for a moment. Any other status, or no answer at all, ends the wait
        // and is judged below.
        while (std::chrono::steady_clock::now() < giveUp) {
            token = askGet(run.port, "/api/token");
            if (!token || token->status != 404) break;
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(token.has_value());
        EXPECT_EQ(token->status, 200);
        EXPECT_NE(token->body.find("\"Token\":\"recovered\""), std::string::npos) << token->body;
        const auto ready = askGet(run.adminPort, "/readyz");
        ASSERT_TRUE(ready.has_value());
        EXPECT_EQ(ready->status, 200);
        EXPECT_EQ(ready->body, "ok\n");

        std::string status;
        // Messages come in the order they were sent, so those from before the recovery are skipped
        // until one names the token's expiry. If no further message comes, the test fails with the
        // last one seen.
        while (status.find("token expires") == std::string::npos) {
            const std::optional<std::string> message = notify.next();
            ASSERT_TRUE(message.has_value()) << "last status: " << status;
            status = *message;
        }
        EXPECT_TRUE(status.starts_with("STATUS=Serving HTTP on ")) << status;
        EXPECT_NE(status.find("; token expires 20"), std::string::npos) << status;
        // One line for each of the two background fetches; the start-time fetch does not write it.
        EXPECT_EQ(linesSaying(readErr(run.child), kRecoveryLine), 2u) << readErr(run.child);
        EXPECT_EQ(fake.requests().size(), 3u);
    }
    {
        SCOPED_TRACE("MURLA_REFRESH_BEFORE unset");
        FakeOAuth fake;
        fake.enqueue(providerFailure());
        // A token is ready for any further request, so an unwanted fetch would show twice: as a
        // status other than 404 and in the request count.
        fake.setFallback(tokenAnswer("never-asked-for", 3600));
        ServiceRun run = startService(fake, {});
        // Longer than the first two pauses of the back-off together.
        std::this_thread::sleep_for(3500ms);
        EXPECT_EQ(askGet(run.port, "/api/token").value().status, 404);
        EXPECT_EQ(askGet(run.adminPort, "/readyz").value().status, 503);
        // Checked after the /api/token request, so it also shows that asking for a token did not
        // start a fetch when none was held.
        EXPECT_EQ(fake.requests().size(), 1u);
        EXPECT_EQ(linesSaying(readErr(run.child), kRecoveryLine), 0u);
    }
}

// A service manager that does not read its socket: once the socket is full, a
// renewal on a request's io thread drops its STATUS= line, counted, and the request
// is answered; with a blocking send it would wait for the manager for ever.
TEST(AdminListener, AFullNotificationSocketCostsOnlyTheStatusLine) {
    FakeOAuth fake;
    fake.enqueue(providerFailure());  // the start-time fetch: the expired token stays
    const TempDir notifyDir = makeTempDir();
    const NotifySocket notify(notifyDir.path + "/notify");
    ServiceRun run =
        startService(fake, {.tokenFile = kExpiredFile, .env = {{"NOTIFY_SOCKET", notify.path}}});
    EXPECT_EQ(scrapeOf(run).value("murla_status_notifications_dropped_total"), 0);

    // Filled as by a manager that stopped reading: until a send would wait.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, notify.path.c_str(), notify.path.size() + 1);
    const int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(filler, 0);
    int queued = 0;
    while (::sendto(filler, "X", 1, 0, reinterpret_cast<const sockaddr*>(&address),
                    sizeof address) == 1) {
        ASSERT_LT(++queued, 100000) << "the socket never fills";
    }
    EXPECT_EQ(errno, EAGAIN);
    ::close(filler);

    fake.enqueue(tokenAnswer("renewed", 3600));
    const auto token = askGet(run.port, "/api/token");
    ASSERT_TRUE(token.has_value()) << readErr(run.child);
    EXPECT_EQ(token->status, 200);
    EXPECT_NE(token->body.find("\"Token\":\"renewed\""), std::string::npos) << token->body;
    EXPECT_GE(scrapeOf(run).value("murla_status_notifications_dropped_total"), 1);
}

// Compares two scrapes around a known set of requests, so a counter that moves too far fails just
// as one that does not move.
TEST(AdminListener, RequestCountersMoveByExactlyTheRequestsMade) {
    FakeOAuth fake;
    ServiceRun run = startService(fake, {.tokenFile = kValidFile});
    const Scrape before = scrapeOf(run);
    EXPECT_EQ(before.types, kMetricFamilies);
    // 2999-01-01T00:00:00Z as a Unix time, the expiry in the token file.
    EXPECT_EQ(before.value("murla_token_expiry_timestamp_seconds"), 32472144000);

    // Kept-alive and single connections alike; redirects run no chain and are not
    // counted, as they get no access-log line.
    Connection kept = connectLoopback(run.port);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(get(kept, "/", kServiceLimit).value().status, 200);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(askGet(run.port, "/api/token").value().status, 200);
    ASSERT_EQ(askGet(run.port, "/nowhere").value().status, 404);
    ASSERT_EQ(askGet(run.port, "/api/token", "", "POST").value().status, 404);
    ASSERT_EQ(askGet(run.port, "/api/token/").value().status, 301);
    ASSERT_EQ(askGet(run.adminPort, "/healthz").value().status, 200);

    const Scrape after = scrapeOf(run);
    const auto moved = [&](const std::string& series) {
        return after.valueOr0(series) - before.valueOr0(series);
    };
    EXPECT_EQ(moved(requests("/", 200)), 3);
    EXPECT_EQ(moved(requests("/api/token", 200)), 2);
    // The unknown path and the POST to /api/token share the route label "unmatched", so request
    // paths do not create series of their own.
    EXPECT_EQ(moved(requests("unmatched", 404)), 2);
    EXPECT_EQ(moved(durationCount("/")), 3);
    EXPECT_EQ(moved(durationCount("/api/token")), 2);
    EXPECT_EQ(moved(durationCount("unmatched")), 2);
    double requestsSeen = 0;
    // Sums the absolute values of the last scrape, not the differences, so a request counted
    // before the first scrape would show as well: 3 + 2 + 2 = 7.
    for (const auto& [series, value] : after.samples) {
        if (series.starts_with("murla_http_requests_total{")) requestsSeen += value;
    }
    EXPECT_EQ(requestsSeen, 7) << "nothing else counted, the admin port's requests least";
    // The token file was valid throughout, so two token requests needed no renewal.
    EXPECT_EQ(moved("murla_token_renewals_total{result=\"ok\"}"), 0);
}

// Waits until the fake has seen `count` token requests.
bool waitForRequests(const FakeOAuth& fake, std::size_t count) {
    const auto giveUp = std::chrono::steady_clock::now() + kServiceLimit;
    while (fake.requests().size() < count) {
        if (std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string renewals(std::string_view result) {
    return "murla_token_renewals_total{result=\"" + std::string(result) + "\"}";
}

// Takes the service through four renewals with known outcomes: rejected at the start, failed
// without an answer, held and then ok, and rejected while the third is still held.
TEST(AdminListener, RenewalsAreCountedByResultWithTheOnesInFlight) {
    FakeOAuth fake;
    FakeAnswer rejected = providerFailure();
    rejected.close = true;   // libcurl would retry a dropped request on a reused connection
    fake.enqueue(rejected);  // the start-time fetch
    FakeAnswer dropped;
    dropped.noAnswer = true;
    fake.enqueue(dropped);  // the first request's renewal: failed, no answer at all
    // The second request's renewal is held until a third has reached the fake.
    FakeAnswer held = tokenAnswer("renewed-token", 7200);
    // Counts token requests from the start-time fetch on: that is 1, the dropped one 2, the held
    // one 3, and the fourth releases it. The fallback below answers that fourth one.
    held.waitForRequests = 4;
    fake.enqueue(held);
    fake.setFallback(providerFailure());
    ServiceRun run = startService(fake, {.tokenFile = kExpiredFile});

    Scrape scrape = scrapeOf(run);
    // A provider that answers with an error counts as "rejected", one that gives no answer as
    // "failed".
    EXPECT_EQ(scrape.value(renewals("rejected")), 1);
    EXPECT_EQ(scrape.value(renewals("failed")), 0);
    EXPECT_EQ(scrape.value("murla_token_renewal_duration_seconds_count"), 1);
    EXPECT_EQ(scrape.value("murla_token_expiry_timestamp_seconds"), 1577836801);

    EXPECT_EQ(askGet(run.port, "/api/token").value().status, 200);
    scrape = scrapeOf(run);
    EXPECT_EQ(scrape.value(renewals("failed")), 1);
    EXPECT_EQ(scrape.value("murla_token_renewals_in_flight"), 0);

    std::optional<HttpAnswer> heldAnswer;
    // askGet blocks until the held renewal ends, so it needs a thread of its own. heldAnswer is
    // written there and read here only after the join, which orders the two.
    std::thread heldRequest([&] { heldAnswer = askGet(run.port, "/api/token"); });
    // Without this wait the scrape could come before the renewal has begun and find none in
    // flight.
    ASSERT_TRUE(waitForRequests(fake, 3));
    scrape = scrapeOf(run);
    EXPECT_EQ(scrape.value("murla_token_renewals_in_flight"), 1);
    EXPECT_EQ(scrape.value(renewals("ok")), 0);

    EXPECT_EQ(askGet(run.port, "/api/token").value().status,
              200);  // rejected; releases the held one
    heldRequest.join();
    ASSERT_TRUE(heldAnswer.has_value());
    EXPECT_NE(heldAnswer->body.find("renewed-token"), std::string::npos) << heldAnswer->body;

    scrape = scrapeOf(run);
    EXPECT_EQ(scrape.value(renewals("ok")), 1);
    EXPECT_EQ(scrape.value(renewals("rejected")), 2);
    EXPECT_EQ(scrape.value(renewals("failed")), 1);
    // All four attempts are timed, whatever their result: 1 ok, 2 rejected and 1 failed.
    EXPECT_EQ(scrape.value("murla_token_renewal_duration_seconds_count"), 4);
    EXPECT_EQ(scrape.value("murla_token_renewals_in_flight"), 0);
    EXPECT_EQ(scrape.value("murla_token_file_write_failures_total"), 0);
    const auto view = parseViewToken(heldAnswer->body);
    ASSERT_TRUE(view.has_value());
    // The later rejection must not disturb the renewed token's expiry, so the metric has to match
    // the one in the held request's answer.
    EXPECT_EQ(scrape.value("murla_token_expiry_timestamp_seconds"), view->expiresTime);
}

TEST(AdminListener, TokenFileWriteFailuresAreCounted) {
    FakeOAuth fake;
    fake.enqueue(tokenAnswer("new-token", 3600));
    // With a directory in the token file's place, the renewed token cannot be written there, while
    // the renewal itself still succeeds.
    ServiceRun run = startService(fake, {.tokenFileIsDirectory = true});
    const Scrape scrape = scrapeOf(run);
    EXPECT_EQ(scrape.value("murla_token_file_write_failures_total"), 1);
    EXPECT_EQ(scrape.value(renewals("ok")), 1);
    EXPECT_EQ(askGet(run.adminPort, "/readyz").value().status, 200)
        << "the token is held all the same";
}

}  // namespace
}  // namespace murla::test
