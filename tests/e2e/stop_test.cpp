// How the process ends on SIGTERM and SIGINT: in order with MURLA_STOP_TIMEOUT (the
// requests in progress answered, idle connections closed at once, the stragglers cut
// at the limit), by the signal without it; and the watchdog fed while it serves.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "notify_socket.h"
#include "service_run.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;

// The tests send a signal to a running service and check what becomes of its connections, its exit
// and its log. A fake OAuth provider answers the token fetches, and an answer can be held back by
// a shared flag, which keeps a request in progress for as long as a test needs. The fake's answers
// must be queued before the service starts, because the fetch at start takes the first. A test
// then waits until the fake has seen the request, sends the signal, and sets the flag once the
// state in between has been checked.
constexpr std::string_view kTokenRequest = "GET /api/token HTTP/1.1\r\nHost: murla\r\n\r\n";

// Sends `request` and leaves its answer to be read later.
Connection sendRequest(int port, std::string_view request) {
    // A failed connect is passed on as a negative fd with nothing sent. MSG_NOSIGNAL matters
    // because the service may already have closed its end: without it the write could raise
    // SIGPIPE and end the test process.
    Connection connection = connectLoopback(port);
    if (connection.fd >= 0) {
        ::send(connection.fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    return connection;
}

// The peer closed the connection with nothing more to read.
bool closedByPeer(Connection& connection) {
    // The wait is bounded, and a timeout or a poll error counts as not closed.
    pollfd poller{connection.fd, POLLIN, 0};
    if (::poll(&poller, 1, static_cast<int>(std::chrono::milliseconds(kServiceLimit).count())) <=
        0) {
        return false;
    }
    char byte = 0;
    // recv gives 0 for an orderly close and a negative value for a reset, and both count as
    // closed. One byte of data gives 1 and so false, which is why earlier answers must have been
    // read first.
    return ::recv(connection.fd, &byte, 1, 0) <= 0;
}

bool refusesConnections(int port) {
    const auto giveUp = std::chrono::steady_clock::now() + kServiceLimit;
    // Tried again until a connect fails, since the listener may close a little after the signal or
    // the log line.
    while (connectLoopback(port).fd >= 0) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Counts what the fake has received since it began, the fetch at start included. After
// holdTheRenewal a count of 2 therefore means the failed first fetch and the renewal now held.
bool waitForRequests(const FakeOAuth& fake, std::size_t count) {
    const auto giveUp = std::chrono::steady_clock::now() + kServiceLimit;
    while (fake.requests().size() < count) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The start-time fetch fails, so the expired token stays held and the first token
// request renews it; that renewal's answer waits for the release.
std::shared_ptr<std::atomic<bool>> holdTheRenewal(FakeOAuth& fake) {
    // The flag is shared between the test and the queued answer, so setting it here later lets
    // that answer go. The failure must be queued first: the fetch at start would otherwise take
    // the held answer, and the ready line would not come.
    auto release = std::make_shared<std::atomic<bool>>(false);
    fake.enqueue(providerFailure());
    FakeAnswer renewal = tokenAnswer("renewed-token", 7200);
    renewal.release = release;
    fake.enqueue(renewal);
    return release;
}

// An expiry in the past makes the service fetch at start, and again on the first token request if
// that fetch failed.
const std::string kExpired = tokenFileExpiringAt("2020-01-01T01:00:00Z");

// Both kinds of connection are open when the signal comes: one idle after its answer, one with a
// request held at the provider. The flag stays unset through the first checks, so whatever they
// see happened before the renewal ended.
TEST(OrderlyStop, AnswersTheRequestWaitingOnARenewalAndClosesIdleConnectionsAtOnce) {
    FakeOAuth fake;
    const auto release = holdTheRenewal(fake);
    const TempDir notifyDir = makeTempDir();
    // Bound before the service starts, so that its READY=1 has somewhere to go.
    const NotifySocket notify(notifyDir.path + "/notify");
    ServiceRun run =
        startService(fake, {.tokenFile = kExpired,
                            .env = {{"MURLA_STOP_TIMEOUT", "60"}, {"NOTIFY_SOCKET", notify.path}}});
    ASSERT_TRUE(notify.waitFor("READY=1", kServiceLimit));

    Connection idle = connectLoopback(run.port);
    const auto landing = get(idle, "/", kServiceLimit);
    ASSERT_TRUE(landing.has_value());
    // In HTTP/1.1 a connection stays open unless an answer says close, so no Connection header
    // means that this one is now idle and not finished.
    ASSERT_EQ(headerOf(*landing, "Connection"), "") << "kept alive";
    // A second request, pipelined behind the one that waits, is read with it.
    Connection waiting =
        sendRequest(run.port, std::string(kTokenRequest) + "GET / HTTP/1.1\r\nHost: murla\r\n\r\n");
    // The signal must not be sent earlier: a request that had not yet reached the provider would
    // not be the case tested here.
    ASSERT_TRUE(waitForRequests(fake, 2)) << "the request's renewal reached the fake";

    sendSignal(run.child, SIGTERM);
    EXPECT_TRUE(waitForErr(run.child,
                           "Stopping: accepting no more connections; answering the requests in "
                           "progress for up to 60 s",
                           kServiceLimit));
    EXPECT_TRUE(notify.waitFor("STOPPING=1", kServiceLimit));
    EXPECT_TRUE(closedByPeer(idle)) << "the idle connection is closed before the renewal ends";
    EXPECT_TRUE(refusesConnections(run.port));
    EXPECT_TRUE(refusesConnections(run.adminPort)) << "the admin listener stops too";
    // A wait of 0 ms only asks whether the process has ended. No value means that it is still
    // running.
    EXPECT_FALSE(waitExit(run.child, 0ms).has_value()) << "the waiting request holds the stop";

    release->store(true);
    const auto answer = readAnswer(waiting);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("renewed-token"), std::string::npos) << answer->body;
    // Only the last answer on a connection may say close. The pipelined request was read before
    // the stop began, so it is still owed an answer, and the close comes with that one.
    EXPECT_EQ(headerOf(*answer, "Connection"), "") << "the pipelined one comes next";
    const auto pipelined = readAnswer(waiting);
    ASSERT_TRUE(pipelined.has_value());
    EXPECT_EQ(pipelined->status, 200);
    EXPECT_EQ(headerOf(*pipelined, "Connection"), "close");
    // Dropping the client's end lets the service finish with this connection without waiting for
    // its limit of 60 s.
    waiting = Connection();  // as the client told to close does
    EXPECT_EQ(waitExit(run.child, kServiceLimit), 0) << run.child.err;
    EXPECT_EQ(run.child.endSignal, 0);
    EXPECT_NE(run.child.out.find("| 200 |"), std::string::npos) << run.child.out;
    const std::size_t line = run.child.out.rfind("/api/token");
    ASSERT_NE(line, std::string::npos) << "the answered request's access-log line";
    // Searched backwards from the path, because the status stands before it in the access-log
    // line.
    EXPECT_NE(run.child.out.rfind("| 200 |", line), std::string::npos) << run.child.out;
    EXPECT_EQ(run.child.err.find("level=warning"), std::string::npos) << run.child.err;
}

// A connection accepted before the stop whose request comes after it began (a client
// that connected a moment before a restart) gets its answer, as the connection's last;
// one that sends nothing is closed at its first head's limit, and counts as no cut.
TEST(OrderlyStop, AnswersTheFirstRequestOfAConnectionAcceptedBeforeTheStop) {
    FakeOAuth fake;
    // One io thread accepts in the order of the connects: once the later connection is
    // answered, the earlier one has been accepted.
    ServiceRun run = startService(fake, {.tokenFile = tokenFileExpiringAt("2999-01-01T00:00:00Z"),
                                         .env = {{"MURLA_STOP_TIMEOUT", "60"},
                                                 {"MURLA_IO_THREADS", "1"},
                                                 {"MURLA_HEADER_TIMEOUT", "3"}}});
    // The order of these three connects is what the test rests on: the answer on the last one
    // shows that the first two have been accepted, although nothing was sent on them.
    Connection fresh = connectLoopback(run.port);
    Connection silent = connectLoopback(run.port);
    Connection idle = connectLoopback(run.port);
    ASSERT_TRUE(get(idle, "/", kServiceLimit).has_value());

    sendSignal(run.child, SIGTERM);
    ASSERT_TRUE(waitForErr(run.child, "Stopping: accepting no more connections", kServiceLimit));
    EXPECT_TRUE(closedByPeer(idle)) << "the idle connection is closed at once";
    ::send(fresh.fd, kTokenRequest.data(), kTokenRequest.size(), MSG_NOSIGNAL);
    const auto answer = readAnswer(fresh);
    ASSERT_TRUE(answer.has_value()) << "the request that came after the stop began";
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(headerOf(*answer, "Connection"), "close");
    // The limit for a first head is 3 s here, well below the stop's 60 s, so the silent connection
    // is closed by the former and the exit status stays 0.
    EXPECT_TRUE(closedByPeer(silent)) << "closed at the first head's limit";
    EXPECT_EQ(waitExit(run.child, kServiceLimit), 0) << run.child.err;
    EXPECT_EQ(run.child.err.find("cut"), std::string::npos) << run.child.err;
}

// The empty line a client may send after a request starts no request: its connection
// is idle, and the stop closes it at once.
TEST(OrderlyStop, AnEmptyLineAfterARequestLeavesItsConnectionIdle) {
    FakeOAuth fake;
    ServiceRun run = startService(fake, {.tokenFile = tokenFileExpiringAt("2099-01-01T00:00:00Z"),
                                         .env = {{"MURLA_STOP_TIMEOUT", "20"}},
                                         .admin = false});
    Connection sameWrite = sendRequest(run.port, std::string(kTokenRequest) + "\r\n");
    Connection later = sendRequest(run.port, kTokenRequest);
    for (Connection* connection : {&sameWrite, &later}) {
        const auto answer = readAnswer(*connection);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 200);
    }
    ::send(later.fd, "\r\n", 2, MSG_NOSIGNAL);
    // Gives the service time to read the late empty line before the signal. Without the pause the
    // stop could begin first and the case would go untested.
    std::this_thread::sleep_for(100ms);

    sendSignal(run.child, SIGTERM);
    EXPECT_TRUE(closedByPeer(sameWrite));
    EXPECT_TRUE(closedByPeer(later));
    // 10 s is less than the stop limit of 20 s, so a connection wrongly held as busy would fail
    // here and not merely slow the test down.
    EXPECT_EQ(waitExit(run.child, 10s), 0) << run.child.err;
    EXPECT_EQ(run.child.err.find("cut before the answer"), std::string::npos) << run.child.err;
}

// The first case lets a limit of 1 s pass; the second sets 600 s, so that the repeated signal has
// to be what ends the wait. The renewal stays held throughout, which leaves exactly one request to
// cut.
TEST(OrderlyStop, CutsTheRequestsLeftWhenTheLimitPassesOrASecondSignalComes) {
    struct Case {
        const char* name;
        const char* stopTimeout;
        int signal;
        bool secondSignal;
    };
    for (const Case& c : {Case{"the limit passes", "1", SIGINT, false},
                          Case{"a second signal", "600", SIGTERM, true}}) {
        SCOPED_TRACE(c.name);
        FakeOAuth fake;
        const auto release = holdTheRenewal(fake);
        ServiceRun run = startService(
            fake, {.tokenFile = kExpired, .env = {{"MURLA_STOP_TIMEOUT", c.stopTimeout}}});
        Connection waiting = sendRequest(run.port, kTokenRequest);
        ASSERT_TRUE(waitForRequests(fake, 2));

        sendSignal(run.child, c.signal);
        // The line must be seen before the second signal goes out: a signal sent while the same
        // one is still pending is merged with it, and the service would notice only one.
        ASSERT_TRUE(waitForErr(run.child, "Stopping:", kServiceLimit));
        if (c.secondSignal) sendSignal(run.child, c.signal);
        EXPECT_FALSE(readAnswer(waiting).has_value()) << "cut without an answer";
        EXPECT_EQ(waitExit(run.child, kServiceLimit), 1) << run.child.err;
        // The process ended itself with status 1 and was not killed, so even the cut stop runs
        // through to its warning.
        EXPECT_EQ(run.child.endSignal, 0);
        EXPECT_NE(run.child.err.find(
                      "level=warning msg=\"Stopped with 1 connection cut before the answer\""),
                  std::string::npos)
            << run.child.err;
        EXPECT_EQ(run.child.out.find("/api/token"), std::string::npos) << run.child.out;
        // The fake still holds the renewal's answer; it is let go before the fake is destroyed at
        // the end of the loop body.
        release->store(true);
    }
}

// A whole number is taken as seconds, 0 gives a stop line that names no limit, and other text
// gives a warning and 10 seconds. The quote that ends each expected line marks the end of the
// message, so the line for 0 cannot match one that goes on with "for up to".
TEST(OrderlyStop, LimitIsReadAsTheOtherTimeouts) {
    struct Case {
        const char* value;
        const char* warning;  // "" for none
        const char* stopLine;
    };
    for (const Case& c : {
             Case{"7", "", "answering the requests in progress for up to 7 s\""},
             Case{"0", "", "answering the requests in progress\""},
             Case{"ten",
                  "level=warning msg=\"MURLA_STOP_TIMEOUT=\\\"ten\\\" is not a whole number of "
                  "seconds; using 10 seconds\"",
                  "answering the requests in progress for up to 10 s\""},
         }) {
        SCOPED_TRACE(c.value);
        FakeOAuth fake;
        ServiceRun run =
            startService(fake, {.tokenFile = tokenFileExpiringAt("2099-01-01T00:00:00Z"),
                                .env = {{"MURLA_STOP_TIMEOUT", c.value}},
                                .admin = false});
        ASSERT_TRUE(askGet(run.port, "/").has_value()) << "serving, not only listening";
        sendSignal(run.child, SIGTERM);
        EXPECT_EQ(waitExit(run.child, kServiceLimit), 0) << run.child.err;
        EXPECT_NE(run.child.err.find(c.stopLine), std::string::npos) << run.child.err;
        if (*c.warning == '\0') {
            EXPECT_EQ(run.child.err.find("is not a whole number"), std::string::npos);
        } else {
            EXPECT_NE(run.child.err.find(c.warning), std::string::npos) << run.child.err;
        }
    }
}

// The orderly stop needs both the setting and a service that already serves. In the last case the
// setting is there, but the signal falls into the fetch at start and still ends the process.
TEST(OrderlyStop, WithoutItOrBeforeServingTheSignalEndsTheProcess) {
    struct Case {
        const char* name;
        bool stopTimeout;
        bool duringStartFetch;
    };
    for (const Case& c : {Case{"no MURLA_STOP_TIMEOUT, serving", false, false},
                          Case{"no MURLA_STOP_TIMEOUT, start-time fetch", false, true},
                          Case{"MURLA_STOP_TIMEOUT, start-time fetch", true, true}}) {
        SCOPED_TRACE(c.name);
        FakeOAuth fake;
        auto release = std::make_shared<std::atomic<bool>>(false);
        FakeAnswer startFetch = tokenAnswer("fresh-token", 7200);
        startFetch.release = release;
        fake.enqueue(startFetch);
        std::vector<std::pair<std::string, std::string>> env;
        if (c.stopTimeout) env.emplace_back("MURLA_STOP_TIMEOUT", "10");
        // Without a stored token the service has to fetch one at start, which is the moment two of
        // the cases need.
        ServiceLaunch launch{.tokenFile = std::nullopt, .env = env, .admin = false};
        std::optional<ServiceRun> run;
        if (c.duringStartFetch) {
            // Started by hand: startService waits for the ready line.
            run.emplace(ServiceRun{makeTempDir(), {}, freePort(), 0});
            ProcessOptions options;
            // The proxy setting leads the token fetch to the fake, and the certificate file lets
            // the service accept the fake's certificate.
            options.env = baseEnv({{"CLIENT_ID", "id"},
                                   {"CLIENT_SECRET", "secret"},
                                   {"PORT", std::to_string(run->port)},
                                   {"MURLA_MODE", "release"},
                                   {"HTTPS_PROXY", fake.proxyUrl()},
                                   {"SSL_CERT_FILE", fake.caFile()}});
            options.env.insert(options.env.end(), env.begin(), env.end());
            options.workDir = run->dir.path;
            run->child = start(murlaBinary(), options);
            ASSERT_TRUE(waitForRequests(fake, 1)) << "the start-time fetch is out";
        } else {
            // Set before the start: startService waits for the ready line, which comes only after
            // the fetch has been answered.
            release->store(true);
            run.emplace(startService(fake, launch));
            ASSERT_TRUE(askGet(run->port, "/").has_value());
        }
        sendSignal(run->child, SIGTERM);
        EXPECT_TRUE(waitExit(run->child, kServiceLimit).has_value());
        // The signal itself is reported as the cause of the end, so the process did not catch it
        // and exit with a status of its own.
        EXPECT_EQ(run->child.endSignal, SIGTERM) << run->child.err;
        EXPECT_EQ(run->child.err.find("Stopping"), std::string::npos) << run->child.err;
        release->store(true);
    }
}

// WATCHDOG_USEC is in microseconds, so 100000 asks for a sign of life within each 0.1 s.
// WATCHDOG_PID names the process that is meant; 1 is not the child, so the service must stay
// silent although the interval is set.
TEST(Watchdog, FedWhileServingOnlyWhenAskedForThisProcess) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        bool fed;
    };
    const std::vector<Case> cases = {
        {"WATCHDOG_USEC", {{"WATCHDOG_USEC", "100000"}}, true},
        {"WATCHDOG_USEC for another process",
         {{"WATCHDOG_USEC", "100000"}, {"WATCHDOG_PID", "1"}},
         false},
        {"no WATCHDOG_USEC", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOAuth fake;
        const TempDir notifyDir = makeTempDir();
        const NotifySocket notify(notifyDir.path + "/notify");
        std::vector<std::pair<std::string, std::string>> env = c.env;
        env.emplace_back("NOTIFY_SOCKET", notify.path);
        ServiceRun run = startService(
            fake,
            {.tokenFile = tokenFileExpiringAt("2099-01-01T00:00:00Z"), .env = env, .admin = false});
        // Awaited in the silent cases too: it proves that messages do reach the socket, so a count
        // of 0 further down cannot come from a broken path.
        ASSERT_TRUE(notify.waitFor("READY=1", kServiceLimit));
        if (c.fed) {
            EXPECT_TRUE(notify.waitFor("WATCHDOG=1", kServiceLimit));
            ASSERT_TRUE(askGet(run.port, "/api/token").has_value());
            EXPECT_TRUE(notify.waitFor("WATCHDOG=1", kServiceLimit)) << "and on after a request";
        } else {
            ASSERT_TRUE(askGet(run.port, "/api/token").has_value());
            // Ten intervals' worth of silence.
            EXPECT_EQ(notify.countFor("WATCHDOG=1", 1s), 0);
        }
    }
}

}  // namespace
}  // namespace murla::test
