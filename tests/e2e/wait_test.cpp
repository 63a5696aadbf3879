// Waiting for a change of the token (MURLA_WAIT_FOR_CHANGE): the ETag of every token
// answer, 304 for If-None-Match, and a request held until the token changes, its time
// limit passes or the service stops, within the bound on waiters; off, nothing of it.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "prom_text.h"
#include "service_run.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;

// Drives a running service over raw sockets while a FakeOAuth stands behind it for token fetches.
// A typical test takes the current tag with a plain GET, sends a waiting request with sendAll,
// which leaves the answer unread, and polls the admin port's gauge until the request is counted.
// Only then does it renew the token, stop the service or close the connection, because acting
// earlier could reach the service before the request is parked. The answer is read last from the
// same connection. The token held at the start expires in 2999, so expiry does not disturb a test.
const std::string kHeldFile = tokenFileExpiringAt("2999-01-01T00:00:00Z", "held-token");

std::string post(std::string_view target) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: murla\r\nContent-Length: 0\r\n\r\n";
}

// `headers` must be whole lines, each closed by CRLF, because the blank line that ends the head is
// appended straight after them; left empty, it adds nothing.
std::string getRequest(std::string_view target, std::string_view headers = {}) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: murla\r\n" + std::string(headers) +
           "\r\n";
}

// Only the double quote is escaped, which is enough for tags made of quotes and plain letters or
// digits; a tag holding %, & or a blank would spoil the query. The tag "x" with 1 second gives
// last_etag=%22x%22&timeout_sec=1.
std::string waitTarget(std::string_view tag, int seconds) {
    std::string escaped;
    for (const char c : tag)
        escaped += c == '"' ? std::string("%22") : std::string(1, c);
    return "/api/token?wait_for_change=true&last_etag=" + escaped +
           "&timeout_sec=" + std::to_string(seconds);
}

bool sendAll(Connection& connection, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, so the loop drops what went out and goes on with
        // the rest. MSG_NOSIGNAL turns a write to a closed peer into an error return; without it
        // SIGPIPE would end the test program.
        const ssize_t sent = ::send(connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Nothing has come back on `connection` for `quiet`: it is held.
bool isHeld(const Connection& connection, std::chrono::milliseconds quiet) {
    pollfd poller{connection.fd, POLLIN, 0};
    // poll gives 0 only when the whole of `quiet` passes without an event. Bytes to read or a
    // closed peer give 1 and a failed poll gives -1, so none of these counts as held.
    return ::poll(&poller, 1, static_cast<int>(quiet.count())) == 0;
}

double waitingNow(const ServiceRun& run) {
    const auto answer = askGet(run.adminPort, "/metrics");
    // A scrape without an answer gives -1, a count no test waits for, so waitingReaches simply
    // tries again.
    return answer ? readScrape(answer->body).valueOr0("murla_waiting_requests") : -1;
}

bool waitingReaches(const ServiceRun& run, double count) {
    const auto giveUp = std::chrono::steady_clock::now() + kServiceLimit;
    // The count must match exactly and is sampled about every 10 ms, so a value that is passed
    // quickly can be missed; wait only for a count that will stay. The limit is looked at after a
    // mismatch, so at least one scrape is made.
    while (waitingNow(run) != count) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The renew endpoint is switched on as well, since a test changes the token by posting /renew to
// the admin port. The pairs in `more` follow the two standing ones.
ServiceLaunch waitLaunch(std::vector<std::pair<std::string, std::string>> more = {}) {
    ServiceLaunch launch{.tokenFile = kHeldFile,
                         .env = {{"MURLA_WAIT_FOR_CHANGE", "1"}, {"MURLA_RENEW_ENDPOINT", "1"}}};
    launch.env.insert(launch.env.end(), more.begin(), more.end());
    return launch;
}

TEST(WaitForChange, TokenAnswersCarryAStrongTagAndIfNoneMatchAnswers304) {
    FakeOAuth fake;
    ServiceRun run = startService(fake, waitLaunch());
    const auto first = askGet(run.port, "/api/token").value();
    ASSERT_EQ(first.status, 200);
    const std::string tag = headerOf(first, "ETag");
    // 32 lower-case hex digits in quotes, with no W/ in front: a strong tag.
    EXPECT_TRUE(std::regex_match(tag, std::regex("\"[0-9a-f]{32}\""))) << tag;
    // The tag goes into headers and query strings, so it must not contain the token's text.
    EXPECT_EQ(tag.find("held-token"), std::string::npos);
    // 32472144000 is 2999-01-01T00:00:00Z in Unix seconds, the expiry written in the held file.
    EXPECT_EQ(first.body, "{\"Token\":\"held-token\",\"ExpiresTime\":32472144000}\n");
    struct Case {
        const char* name;
        std::string ifNoneMatch;
        int status;
    };
    // If-None-Match is a list and compares weakly, so a W/ in front of the tag still matches. The
    // quotes belong to the tag: without them nothing matches and the full answer is sent.
    const Case cases[] = {
        {"its tag", tag, 304},
        {"its tag among others, weak", "\"other\", W/" + tag, 304},
        {"any", "*", 304},
        {"another tag", "\"0123456789abcdef0123456789abcdef\"", 200},
        {"the tag without quotes", tag.substr(1, tag.size() - 2), 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer =
            askGet(run.port, "/api/token", "If-None-Match: " + c.ifNoneMatch + "\r\n").value();
        EXPECT_EQ(answer.status, c.status);
        // Holds for the 200 and the 304 answers alike, as the token stays the same throughout.
        EXPECT_EQ(headerOf(answer, "ETag"), tag);
        if (c.status == 304) {
            EXPECT_TRUE(answer.body.empty());
        }
    }
}

TEST(WaitForChange, OffNoTagAndTheQueryAndIfNoneMatchIgnored) {
    FakeOAuth fake;
    ServiceRun run = startService(fake, ServiceLaunch{.tokenFile = kHeldFile});
    // The last request would be a 400 with waiting on, since timeout_sec goes only with
    // wait_for_change=true; here its odd value is not even looked at, and the * brings no 304.
    for (const std::string& request :
         {getRequest("/api/token"), getRequest(waitTarget("\"x\"", 1)),
          getRequest("/api/token?timeout_sec=nonsense", "If-None-Match: *\r\n")}) {
        const auto answer = ask(run.port, request).value();
        EXPECT_EQ(answer.status, 200) << request;
        EXPECT_EQ(headerOf(answer, "ETag"), "");
        EXPECT_EQ(answer.body, "{\"Token\":\"held-token\",\"ExpiresTime\":32472144000}\n");
    }
}

// A waiter holds its connection without an answer until the token changes, then gets
// the new token and its tag; the connection is kept alive after.
TEST(WaitForChange, AWaiterIsAnsweredByAChange) {
    FakeOAuth fake;
    ServiceRun run = startService(fake, waitLaunch());
    const std::string tag = headerOf(askGet(run.port, "/api/token").value(), "ETag");
    Connection waiter = connectLoopback(run.port);
    ASSERT_TRUE(sendAll(waiter, getRequest(waitTarget(tag, 60))));
    // The request must be parked before the renewal. If the token changed first, the tag sent
    // would already be old and the answer would come without any wait.
    ASSERT_TRUE(waitingReaches(run, 1));
    EXPECT_TRUE(isHeld(waiter, 200ms));
    // Queued before /renew is posted, so that the renewal finds this answer at the fake.
    fake.enqueue(tokenAnswer("renewed-token", 3600));
    ASSERT_EQ(ask(run.adminPort, post("/renew")).value().status, 200);
    const auto answer = readAnswer(waiter).value();
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("\"Token\":\"renewed-token\""), std::string::npos) << answer.body;
    const std::string newTag = headerOf(answer, "ETag");
    EXPECT_NE(newTag, tag);
    EXPECT_EQ(waitingNow(run), 0);
    // Kept alive: the next request on the same connection.
    const auto next = askOn(waiter, getRequest("/api/token", "If-None-Match: " + newTag + "\r\n"));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status, 304);
    EXPECT_TRUE(waitForOut(run.child, "| 200 |", kServiceLimit)) << "its access-log line";
}

// Nothing changes: the waiter is answered 304 with the same tag at its time limit.
TEST(WaitForChange, AWaiterIsAnsweredByItsTimeLimit) {
    FakeOAuth fake;
    ServiceRun run = startService(fake, waitLaunch());
    const std::string tag = headerOf(askGet(run.port, "/api/token").value(), "ETag");
    Connection waiter = connectLoopback(run.port);
    // The clock starts before the request is sent, so the time measured includes the service's
    // full 2 s and the lower bound below cannot fail through a slow start.
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(sendAll(waiter, getRequest(waitTarget(tag, 2))));
    ASSERT_TRUE(waitingReaches(run, 1));
    const auto answer = readAnswer(waiter).value();
    EXPECT_GE(std::chrono::steady_clock::now() - began, 2s);
    EXPECT_EQ(answer.status, 304);
    EXPECT_EQ(headerOf(answer, "ETag"), tag);
    EXPECT_TRUE(answer.body.empty());
}

TEST(WaitForChange, AWaiterWithAnOldTagIsAnsweredAtOnce) {
    FakeOAuth fake;
    ServiceRun run = startService(fake, waitLaunch());
    // "old" cannot equal a real tag of 32 hex digits, so for this client the token has already
    // changed and there is nothing to wait for.
    const auto answer = ask(run.port, getRequest(waitTarget("\"old\"", 60))).value();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"Token\":\"held-token\",\"ExpiresTime\":32472144000}\n");
}

// An orderly stop answers every waiter at once, and says how many.
TEST(WaitForChange, AStopAnswersTheWaitersAtOnce) {
    FakeOAuth fake;
    ServiceRun run = startService(fake, waitLaunch({{"MURLA_STOP_TIMEOUT", "30"}}));
    const std::string tag = headerOf(askGet(run.port, "/api/token").value(), "ETag");
    std::vector<Connection> waiters;
    for (int i = 0; i < 2; ++i) {
        // The vector keeps the connections open; a waiter whose connection closes is no longer
        // counted.
        waiters.push_back(connectLoopback(run.port));
        ASSERT_TRUE(sendAll(waiters.back(), getRequest(waitTarget(tag, 300))));
    }
    ASSERT_TRUE(waitingReaches(run, 2));
    const auto began = std::chrono::steady_clock::now();
    sendSignal(run.child, SIGTERM);
    for (Connection& waiter : waiters) {
        const auto answer = readAnswer(waiter);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 304);
        EXPECT_NE(answer->head.find("Connection: close"), std::string::npos) << answer->head;
    }
    // The waiters' own limit is 300 s and the stop's is 30 s, so answers within 20 s can come from
    // neither running out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << "not at the stop's limit";
    EXPECT_EQ(waitExit(run.child, kServiceLimit), 0);
    EXPECT_NE(readErr(run.child).find("Stopping: accepting no more connections; answering the "
                                      "requests in progress for up to 30 s, and the 2 parked at "
                                      "once"),
              std::string::npos)
        << readErr(run.child);
}

TEST(WaitForChange, PastTheBoundA503WithRetryAfter) {
    FakeOAuth fake;
    ServiceRun run = startService(fake, waitLaunch({{"MURLA_MAX_WAITERS", "2"}}));
    const std::string tag = headerOf(askGet(run.port, "/api/token").value(), "ETag");
    std::vector<Connection> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.push_back(connectLoopback(run.port));
        ASSERT_TRUE(sendAll(waiters.back(), getRequest(waitTarget(tag, 300))));
    }
    // Both places must be taken before the third request goes out; otherwise that one could be
    // parked itself and be held for up to 300 s.
    ASSERT_TRUE(waitingReaches(run, 2));
    const auto refused = ask(run.port, getRequest(waitTarget(tag, 300))).value();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(headerOf(refused, "Retry-After"), "1");
    EXPECT_NE(refused.body.find("Too many requests wait"), std::string::npos);
    // The others still take the token.
    EXPECT_EQ(askGet(run.port, "/api/token").value().status, 200);
    // A client that goes away takes its place with it.
    waiters.pop_back();
    // Dropping the Connection closes its socket, and the count falls from 2 to 1 although the
    // service had nothing to write to that client.
    ASSERT_TRUE(waitingReaches(run, 1));
}

TEST(WaitForChange, ABadQueryIs400WithWhatIsWrong) {
    FakeOAuth fake;
    ServiceRun run = startService(fake, waitLaunch());
    struct Case {
        const char* query;
        const char* message;
    };
    // 0 and 301 lie just outside the allowed range of 1 to 300. The queries are sent exactly as
    // written, so the cut-off %2 and the empty pair between && reach the parser.
    const Case cases[] = {
        {"wait_for_change=yes&last_etag=x", "wait_for_change must be true or false"},
        {"wait_for_change=true", "wait_for_change=true needs last_etag"},
        {"wait_for_change=true&last_etag=x&timeout_sec=0",
         "timeout_sec must be a whole number of seconds from 1 to 300"},
        {"wait_for_change=true&last_etag=x&timeout_sec=301",
         "timeout_sec must be a whole number of seconds from 1 to 300"},
        {"wait_for_change=true&last_etag=x&timeout_sec=-1",
         "timeout_sec must be a whole number of seconds from 1 to 300"},
        {"last_etag=x", "last_etag and timeout_sec go only with wait_for_change=true"},
        {"wait_for_change=true&wait_for_change=true&last_etag=x",
         "wait_for_change is given more than once"},
        {"wait_for_change=true&last_etag=%2",
         "the query has a % that is not followed by two hex digits"},
        {"wait_for_change=true&last_etag=x&color=red",
         "unknown query parameter (only wait_for_change, last_etag and timeout_sec)"},
        {"wait_for_change", "the query is not a list of name=value pairs"},
        {"wait_for_change=true&&last_etag=x", "the query is not a list of name=value pairs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const auto answer = askGet(run.port, std::string("/api/token?") + c.query).value();
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, std::string("{\"message\":\"") + c.message + "\"}\n");
    }
    // The query is 31 bytes of names and values plus 1100 letters, 1131 in all and over the 1024
    // allowed. It is otherwise well formed, so only its length can be refused.
    const auto longQuery =
        askGet(run.port, "/api/token?wait_for_change=true&last_etag=" + std::string(1100, 'a'))
            .value();
    EXPECT_EQ(longQuery.status, 400);
    EXPECT_EQ(longQuery.body, "{\"message\":\"the query is longer than 1024 bytes\"}\n");
}

}  // namespace
}  // namespace murla::test
