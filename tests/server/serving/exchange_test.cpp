// The server on a real loopback socket: raw requests in, answers and access-log lines out.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "running_server.h"
#include "server/http/connection.h"
#include "server/http/router.h"
#include "server/http/server_state.h"
#include "server/net/client_address.h"
#include "server/net/listen.h"
#include "server/net/listener.h"
#include "server/net/listener_state.h"
#include "server/serving/serve.h"
#include "text/utf8.h"

namespace murla::test {
namespace {

// The fields of one access-log line as parseLogLine cuts them out. Latency keeps its padding,
// because the padding is part of what is checked; status is already a number.
struct LogLine {
    int status = 0;
    std::string latency;
    std::string client;
    std::string method;
    std::string path;
};

// Splits one plain access-log line into its fields, checking the layout on the way.
std::optional<LogLine> parseLogLine(const std::string& line) {
    // Static, so the pattern is compiled once and not for each of the many lines. The status is
    // three characters, possibly padded with blanks, or four and more digits; the client may be
    // empty; the method follows exactly three blanks. regex_match needs the whole text to fit, so
    // two lines at once or a missing line feed are refused.
    static const std::regex layout(
        R"(\[MURLA\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| ([ \d]{3}|\d{4,}) \| (.+) \| (.*) \|   (\S+) +(.*)\n)");
    std::smatch match;
    if (!std::regex_match(line, match, layout)) {
        return std::nullopt;
    }
    // The groups are status, latency, client, method and path in that order, as in the struct.
    // std::stoi skips leading blanks, so a padded status still converts.
    LogLine parsed{std::stoi(match[1]), match[2], match[3], match[4], match[5]};
    // A latency that begins with a blank has been padded, and must then be exactly 13 characters
    // wide. Code points are counted because a unit with a non-ASCII letter has more bytes than
    // characters. A latency without leading padding may have another width.
    if (codePointCount(parsed.latency) != 13 && parsed.latency.front() == ' ') {
        return std::nullopt;
    }
    return parsed;
}

// One row of the raw request table: the bytes to send, and what must come back on the socket and
// in the access log.
struct Exchange {
    std::string_view name;
    std::string request;
    int status;
    std::vector<std::pair<std::string, std::string>>
        headers;                           // each must be present with this value
    std::optional<std::string> body;       // nothing: not checked
    // Without a method the row demands that no line is written at all, and logPath is then not
    // looked at.
    std::optional<std::string> logMethod;  // nothing: no access-log line
    std::string logPath;
};

const std::string kJson = "application/json; charset=utf-8";
const std::string kNotFound = "404 page not found";
// The line feed at the end belongs to the expected body: bodies are compared as whole strings.
const std::string kToken = "{\"Token\":\"abc\",\"ExpiresTime\":1700000000}\n";

// The rows rely on the routes that RunningServer sets up. Those with another method or HTTP
// version spell out the request, since get() writes only HTTP/1.1 GET requests.
std::vector<Exchange> exchanges() {
    const std::pair<std::string, std::string> plain{"Content-Type", "text/plain"};
    const std::pair<std::string, std::string> html{"Content-Type", "text/html; charset=utf-8"};
    // Logged paths are the decoded ones without the query, so "/a%20b?k=%20v" appears as "/a b".
    // Redirect rows have no log method, because a redirect leaves no line. In the HEAD row
    // Content-Length is 18, the length of "404 page not found", although no body follows.
    return {
        {"routed GET",
         get("/api/token"),
         200,
         {{"Content-Type", kJson}},
         kToken,
         "GET",
         "/api/token"},
        {"query plays no part in routing",
         get("/api/token?x=1"),
         200,
         {},
         kToken,
         "GET",
         "/api/token"},
        {"root route", get("/"), 200, {}, "{\"msg\":\"hello\"}\n", "GET", "/"},
        {"case matters", get("/API/TOKEN"), 404, {plain}, kNotFound, "GET", "/API/TOKEN"},
        {"prefix is not a route", get("/api"), 404, {plain}, kNotFound, "GET", "/api"},
        {"longer path", get("/api/token/x"), 404, {plain}, kNotFound, "GET", "/api/token/x"},
        {"doubled slash is not corrected",
         get("/api//token"),
         404,
         {plain},
         kNotFound,
         "GET",
         "/api//token"},
        {"other method on a GET path: 404, not 405",
         "POST /api/token HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
         404,
         {plain},
         kNotFound,
         "POST",
         "/api/token"},
        {"no redirect in another method's table",
         "POST /api/token/ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
         404,
         {},
         kNotFound,
         "POST",
         "/api/token/"},
        {"method without a table",
         "OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n",
         404,
         {plain},
         kNotFound,
         "OPTIONS",
         "/"},
        {"method outside the colour table",
         "PROPFIND / HTTP/1.1\r\nHost: x\r\n\r\n",
         404,
         {},
         kNotFound,
         "PROPFIND",
         "/"},
        {"HEAD gets status and headers, no body",
         "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
         404,
         {plain, {"Content-Length", "18"}},
         "",
         "HEAD",
         "/"},
        {"trailing slash redirect",
         get("/api/token/"),
         301,
         {{"Location", "/api/token"}, html},
         "<a href=\"/api/token\">Moved Permanently</a>.\n\n",
         std::nullopt,
         ""},
        {"redirect keeps the query",
         get("/api/token/?x=1&y=2"),
         301,
         {{"Location", "/api/token?x=1&y=2"}},
         "<a href=\"/api/token?x=1&amp;y=2\">Moved Permanently</a>.\n\n",
         std::nullopt,
         ""},
        {"double slash redirects to the root",
         get("//"),
         301,
         {{"Location", "/"}},
         std::nullopt,
         std::nullopt,
         ""},
        {"slash added",
         get("/dir?a=b"),
         301,
         {{"Location", "/dir/?a=b"}},
         std::nullopt,
         std::nullopt,
         ""},
        {"redirect of a decoded path is encoded again",
         get("/a%20b/"),
         301,
         {{"Location", "/a%20b"}},
         std::nullopt,
         std::nullopt,
         ""},
        {"absolute target keeps scheme and host",
         "GET http://example.test/api/token/?q=1 HTTP/1.1\r\nHost: x\r\n\r\n",
         301,
         {{"Location", "http://example.test/api/token?q=1"}},
         std::nullopt,
         std::nullopt,
         ""},
        {"other methods redirect with 307 and no body",
         "POST /submit/ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
         307,
         {{"Location", "/submit"}, {"Content-Length", "0"}},
         "",
         std::nullopt,
         ""},
        {"CONNECT is never redirected",
         "CONNECT /tunnel/ HTTP/1.1\r\nHost: x\r\n\r\n",
         404,
         {},
         kNotFound,
         "CONNECT",
         "/tunnel/"},
        {"the root is never redirected",
         "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
         404,
         {},
         kNotFound,
         "PUT",
         "/"},
        {"routing on the percent-decoded path",
         get("/a%20b?k=%20v"),
         200,
         {},
         "{\"path\":\"/a b\",\"query\":\"k=%20v\",\"target\":\"/a%20b?k=%20v\",\"x\":\"\"}\n",
         "GET",
         "/a b"},
        {"failing handler: 500 without body",
         get("/boom"),
         500,
         {{"Content-Length", "0"}},
         "",
         "GET",
         "/boom"},
        {"a value that fails to encode writes nothing",
         get("/badjson"),
         500,
         {{"Content-Length", "0"}},
         "",
         "GET",
         "/badjson"},
        {"status without a body",
         get("/created"),
         201,
         {{"Content-Length", "0"}},
         "",
         "GET",
         "/created"},
        {"JSON escapes",
         get("/escape"),
         200,
         {{"Content-Type", kJson}},
         "{\"msg\":\"\\u003cb\\u003e\\u0026\"}\n",
         "GET",
         "/escape"},
        {"a handler that waits off the io threads",
         get("/blocking"),
         200,
         {},
         "{\"result\":42}\n",
         "GET",
         "/blocking"},
        {"a failure off the io threads is recovered",
         get("/blocking-failure"),
         500,
         {},
         "",
         "GET",
         "/blocking-failure"},
        {"HTTP/1.0 without keep-alive",
         "GET /api/token HTTP/1.0\r\n\r\n",
         200,
         {{"Connection", "close"}},
         kToken,
         "GET",
         "/api/token"},
    };
}

// Each test of this fixture gets a server of its own, so no log line or connection carries over
// from one test to the next; the rows inside one test share it.
class HttpExchange : public ::testing::Test {
  protected:
    RunningServer frame;
};

TEST_F(HttpExchange, RawRequestTable) {
    for (const Exchange& e : exchanges()) {
        SCOPED_TRACE(std::string(e.name));
        // Every row has its own connection, because some exchanges, such as the HTTP/1.0 one, end
        // with the server closing it.
        RawConnection connection = frame.connect();
        sendAll(connection, e.request);
        // A HEAD answer announces a length but sends no body; without the flag readAnswer would
        // wait for those bytes until the receive timeout.
        const auto answer = readAnswer(connection, e.request.starts_with("HEAD"));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, e.status);
        for (const auto& [name, value] : e.headers) {
            EXPECT_EQ(answer->header(name).value_or("<absent>"), value) << name;
        }
        if (e.body) {
            EXPECT_EQ(answer->body, *e.body);
        }
        // A 500 has an empty body in this table, so there must be no content type to describe it,
        // even where the handler had set out to answer with JSON.
        if (e.status == 500) {
            EXPECT_FALSE(answer->header("Content-Type").has_value());
        }
        // The line is written before the answer leaves, so it is there now.
        const auto logged = lines(frame.accessLog());
        // The server is shared by the rows, so the log must hold this row's output alone: either
        // nothing or exactly one line.
        if (!e.logMethod) {
            EXPECT_TRUE(logged.empty()) << logged.front();
            continue;
        }
        ASSERT_EQ(logged.size(), 1u);
        const auto line = parseLogLine(logged[0]);
        ASSERT_TRUE(line.has_value()) << logged[0];
        EXPECT_EQ(line->status, e.status);
        EXPECT_EQ(line->method, *e.logMethod);
        EXPECT_EQ(line->path, e.logPath);
        EXPECT_EQ(line->client, "127.0.0.1");
        // No escape byte may occur: a log that goes to a pipe is written without colour sequences.
        EXPECT_EQ(logged[0].find('\x1b'), std::string::npos);
    }
}

TEST_F(HttpExchange, KeepAliveAcrossRequestsAndAFailure) {
    RawConnection connection = frame.connect();
    for (const std::string_view target :
         {"/api/token", "/boom", "/nowhere", "/api/token/", "/api/token"}) {
        sendAll(connection, get(target));
        const auto answer = readAnswer(connection);
        ASSERT_TRUE(answer.has_value()) << target;
        // In HTTP/1.1 a connection persists unless told otherwise, so the header has to be absent,
        // after the failing handler too.
        EXPECT_FALSE(answer->header("Connection").has_value()) << target;
    }
    const auto logged = lines(frame.accessLog());
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(parseLogLine(logged[1])->status, 500);
    EXPECT_EQ(parseLogLine(logged[3])->status, 200);
}

// The three requests leave in one send, and the route does not use the bodies. If the server
// skipped too few or too many bytes of "hello" or of the chunks, the rest would be taken for the
// next request line and the third answer would be wrong.
TEST_F(HttpExchange, PipelinedRequestsAndDiscardedBodies) {
    RawConnection connection = frame.connect();
    sendAll(connection,
            "POST /submit HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
            "POST /submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
            "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
                get("/api/token"));
    for (const std::string_view expected :
         {"{\"method\":\"POST\"}\n", "{\"method\":\"POST\"}\n", kToken.c_str()}) {
        const auto answer = readAnswer(connection);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->body, expected);
    }
}

// A route with a body limit of 8 is given the first 8 bytes and one more, however the
// body is framed; a route without one is given nothing; bodies of any length still
// leave the connection in step for the next request.
TEST_F(HttpExchange, RouteWithABodyLimitReadsItsBody) {
    struct Case {
        const char* name;
        std::string request;
        std::string body;  // as echoed
    };
    // The framing is a single header line without its CRLF; the lambda adds that and the empty
    // line that ends the head.
    const auto post = [](std::string_view path, std::string_view framing, std::string_view body) {
        return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(framing) +
               "\r\n\r\n" + std::string(body);
    };
    // Large, yet within the server's own bound on bodies (kBodyLimit).
    const std::string large(60'000, 'x');
    // The byte past the limit lets a handler tell a body that is too long from one that just fits:
    // 10 bytes under a limit of 8 arrive as 9, while 8 bytes arrive as 8. The 60,000-byte body is
    // also cut to 9, and the remaining bytes have to be skipped by the server.
    const Case cases[] = {
        {"within the limit", post("/body", "Content-Length: 5", "hello"), "hello"},
        {"at the limit", post("/body", "Content-Length: 8", "12345678"), "12345678"},
        {"over it: one byte more", post("/body", "Content-Length: 10", "1234567890"), "123456789"},
        {"chunked, in parts",
         post("/body", "Transfer-Encoding: chunked", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"), "abcde"},
        {"large", post("/body", "Content-Length: 60000", large), "xxxxxxxxx"},
        {"empty", post("/body", "Content-Length: 0", ""), ""},
        {"a route without a limit", post("/no-body", "Content-Length: 5", "hello"), ""},
    };
    // All rows share one connection on purpose: bytes left over from one body would spoil the
    // answer to the next row.
    RawConnection connection = frame.connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sendAll(connection, c.request);
        const auto answer = readAnswer(connection);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->body, "{\"body\":\"" + c.body + "\"}\n");
    }
    // The next request's body is its own: nothing of the one before is left.
    sendAll(connection, post("/body", "Content-Length: 2", "ok"));
    const auto answer = readAnswer(connection);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "{\"body\":\"ok\"}\n");
}

// The body is held back until the interim answer has come, as a real client would do. The 100 has
// no Content-Length, so readAnswer returns it with an empty body and the next call reads the final
// answer.
TEST_F(HttpExchange, ExpectContinueGetsAnInterimAnswer) {
    RawConnection connection = frame.connect();
    sendAll(
        connection,
        "POST /submit HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    const auto interim = readAnswer(connection);
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status, 100);
    sendAll(connection, "abc");
    const auto answer = readAnswer(connection);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
}

TEST_F(HttpExchange, ConnectionCloseIsHonoured) {
    RawConnection connection = frame.connect();
    sendAll(connection, get("/api/token", "Connection: close\r\n"));
    const auto answer = readAnswer(connection);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->header("Connection").value_or(""), "close");
    // Checks the actual end of the stream, not just the header; it also fails if the server sent
    // bytes after the answer, because these would be in pending or be read here.
    EXPECT_TRUE(closedByPeer(connection));
}

// A request that must be refused before any handler runs, with the status of the refusal.
struct Refusal {
    std::string_view name;
    std::string request;
    int status;
};

TEST_F(HttpExchange, UnparsableRequestsAreRefusedAndClosedWithoutLogLine) {
    // The value alone is as long as the limit, so the request line and the other headers push the
    // head over it.
    const std::string big(kHeaderLimit, 'a');
    const Refusal cases[] = {
        {"oversized head", get("/api/token", "X-Big: " + big + "\r\n"), 431},
        {"malformed request line", "GARBAGE\r\n\r\n", 400},
        {"bad version", "GET / HTTP/9\r\n\r\n", 400},
        {"malformed header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
        {"malformed escape in the path", get("/%zz"), 400},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // Needs a new connection for every row, since each refusal ends the one it came on.
        RawConnection connection = frame.connect();
        sendAll(connection, c.request);
        const auto answer = readAnswer(connection);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->header("Connection").value_or(""), "close");
        EXPECT_TRUE(closedByPeer(connection));
        // Read after the close, and still empty: a refused request leaves no trace in the access
        // log, in contrast to a 404, which has its line.
        EXPECT_EQ(frame.accessLog(), "");
    }
}

// A head of `size` bytes: request line, fields of at most 60,000 bytes, the closing
// empty line.
std::string headOfSize(std::size_t size) {
    std::string head = "GET /api/token HTTP/1.1\r\nHost: x\r\n";
    const std::string closing = "\r\n";
    for (int i = 0; head.size() + closing.size() < size; ++i) {
        const std::string name = "X-Fill-" + std::to_string(i) + ": ";
        // Leaves space for the field's name, its CRLF and the closing empty line. For a size of
        // 100 the head starts with 34 bytes and "X-Fill-0: " has 10, so the value gets 100 - 34 -
        // 2 - 10 - 2 = 52 bytes; the field brings the head to 98 and the closing line to 100.
        const std::size_t room = size - head.size() - closing.size() - name.size() - 2;
        head += name + std::string(std::min<std::size_t>(room, 60000), 'a') + "\r\n";
    }
    head += closing;
    return head;
}

TEST_F(HttpExchange, HeadLimitCountsTheWholeHead) {
    // The limit is inclusive: a head of exactly kHeaderLimit bytes is served, and one more byte is
    // refused with 431.
    const std::pair<std::size_t, int> cases[] = {{kHeaderLimit, 200}, {kHeaderLimit + 1, 431}};
    for (const auto& [size, status] : cases) {
        const std::string head = headOfSize(size);
        // Checks the helper first, because a head that is off by one byte would test the wrong
        // side of the limit.
        ASSERT_EQ(head.size(), size);
        RawConnection connection = frame.connect();
        sendAll(connection, head);
        const auto answer = readAnswer(connection);
        ASSERT_TRUE(answer.has_value()) << size;
        EXPECT_EQ(answer->status, status) << size;
    }
}

TEST_F(HttpExchange, HandlerThatWaitsSuspendsOnlyItsOwnRequest) {
    // The promise lives on this stack, so the pointer to it is set before the request that needs
    // it is sent, and cleared again after the answer has been read.
    std::promise<void> release;
    slowRelease = &release;
    RawConnection waiting = frame.connect();
    sendAll(waiting, get("/slow"));
    // Whatever the number of io threads, other connections are served meanwhile.
    for (int i = 0; i < 3; ++i) {
        // These requests are answered while "/slow" is still waiting. If its wait held an io
        // thread, connections on that thread would get no answer and readAnswer would return
        // nothing after its timeout.
        RawConnection other = frame.connect();
        sendAll(other, get("/api/token"));
        const auto answer = readAnswer(other);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 200);
    }
    // Only now may the waiting request finish; its answer, read below, shows that the coroutine
    // was resumed on its own connection.
    release.set_value();
    const auto answer = readAnswer(waiting);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "{\"msg\":\"slow\"}\n");
    slowRelease = nullptr;
}

// The answer goes out before its line is written: a log that cannot take the line yet
// holds back only the loop, not the answer.
TEST_F(HttpExchange, AnswerIsSentBeforeItsLogLine) {
    // Fills the log pipe to the brim before any request is sent, so that the server's next log
    // write has to wait until this test makes room.
    const int log = frame.out.writeEnd;
    const int flags = ::fcntl(log, F_GETFL);
    // Non-blocking just for the filling, so that a full pipe gives an error here instead of
    // hanging the test. The flag belongs to the open pipe end and would apply to the server's
    // writes too, which is why the old flags are put back afterwards.
    ASSERT_EQ(::fcntl(log, F_SETFL, flags | O_NONBLOCK), 0);
    const std::string filler(65536, 'x');
    std::size_t filled = 0;
    for (ssize_t n = 0; (n = ::write(log, filler.data(), filler.size())) > 0;)
        filled += static_cast<std::size_t>(n);
    // Confirms that the loop ended because the pipe is full and not through some other error.
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(::fcntl(log, F_SETFL, flags), 0);

    RawConnection connection = frame.connect();
    sendAll(connection, get("/"));
    // A server that logged first would now be stuck in its write, and this call would come back
    // empty after the receive timeout.
    const auto answer = readAnswer(connection);
    // Room for the line: the loop goes on.
    std::string logged = drainPipe(frame.out.readEnd);
    // Asserted only after the drain, so that even in a failing run the server's blocked write is
    // released before the frame is torn down.
    ASSERT_TRUE(answer.has_value()) << "the answer waited for its log line";
    EXPECT_EQ(answer->status, 200);
    logged += frame.accessLog();
    ASSERT_GE(logged.size(), filled);
    // The filler is nothing but "x", so the first other character must stand exactly at the filled
    // count; that is where the log line begins.
    EXPECT_EQ(logged.find_first_not_of('x'), filled);
    const auto line = parseLogLine(logged.substr(filled));
    ASSERT_TRUE(line.has_value()) << logged.substr(filled);
    EXPECT_EQ(line->path, "/");
    EXPECT_EQ(line->status, 200);
}

// Brackets belong to an address with a port, as in the listen address "[::1]:0"; the log shows the
// peer's bare address.
TEST(HttpOnIpv6, PeerIsLoggedWithoutBrackets) {
    RunningServer frame(RunMode::Test, "[::1]:0");
    RawConnection connection = connectTo(frame.listener.port, "::1");
    sendAll(connection, get("/api/token"));
    ASSERT_TRUE(readAnswer(connection).has_value());
    const auto line = parseLogLine(frame.accessLog());
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->client, "::1");
}

// Both address families keep the port in network byte order but in different structures, so the
// family decides which one is read.
std::uint16_t portOf(const sockaddr_storage& address) {
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                     : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// The server's end of `connection`: the descriptor of this process whose local port is
// the listener's and whose peer port is the client's own; -1 when there is none.
int acceptedEnd(const RawConnection& connection, std::uint16_t listenPort) {
    sockaddr_storage client{};
    socklen_t size = sizeof client;
    if (::getsockname(connection.fd, reinterpret_cast<sockaddr*>(&client), &size) != 0) {
        return -1;
    }
    // Works because the server runs inside the test process, so its accepted sockets are listed
    // among this process's own descriptors.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // The entries are named by their descriptor numbers. Those that are not connected sockets,
        // such as files, pipes and the listener itself, drop out when getsockname or getpeername
        // fails.
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localSize = sizeof local;
        socklen_t peerSize = sizeof peer;
        // The two ends mirror each other: with the listener on 8080 and the client on 40000, the
        // client's end has local port 40000 and peer 8080, and the wanted one has local 8080 and
        // peer 40000.
        if (fd != connection.fd &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0 &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) == 0 &&
            portOf(local) == listenPort && portOf(peer) == portOf(client)) {
            return fd;
        }
    }
    return -1;
}

// A failed query gives -1, which differs from each value expected below and so shows up as a plain
// mismatch.
int intOption(int fd, int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, level, name, &value, &size) != 0) {
        return -1;
    }
    return value;
}

// Listener and client address are separate, because a listener on every interface can be reached
// over both IPv4 and IPv6.
struct AcceptedRow {
    std::string_view name;
    std::string listenAddress;
    std::string clientHost;
};

TEST(HttpAcceptedSocket, HasKeepAliveEvery180SecondsAndNoDelay) {
    const AcceptedRow rows[] = {
        {"IPv4 listener", "127.0.0.1:0", "127.0.0.1"},
        {"every interface, IPv4 peer", ":0", "127.0.0.1"},
        {"every interface, IPv6 peer", ":0", "::1"},
    };
    for (const AcceptedRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A new server for every row, as the listening address is fixed when it starts.
        RunningServer frame(RunMode::Test, row.listenAddress);
        RawConnection connection = connectTo(frame.listener.port, row.clientHost);
        sendAll(connection, get("/api/token"));
        // Answered, so accepted: the server's end exists now.
        ASSERT_TRUE(readAnswer(connection).has_value());
        const int served = acceptedEnd(connection, frame.listener.port);
        // A descriptor of -1 would make all the option checks fail without saying why, so the
        // search must succeed first.
        ASSERT_GE(served, 0);
        EXPECT_EQ(intOption(served, SOL_SOCKET, SO_KEEPALIVE), 1);
        // The values are in seconds: the first probe after 180 s of silence, and further ones 180
        // s apart.
        EXPECT_EQ(intOption(served, IPPROTO_TCP, TCP_KEEPIDLE), 180);
        EXPECT_EQ(intOption(served, IPPROTO_TCP, TCP_KEEPINTVL), 180);
        EXPECT_EQ(intOption(served, IPPROTO_TCP, TCP_NODELAY), 1);
        // The connection stays served after the look at its options.
        sendAll(connection, get("/api/token"));
        const auto again = readAnswer(connection);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->status, 200);
    }
}

TEST(HttpAcceptedSocket, ManyConnectionsArrivingAtOnceAreAllServed) {
    RunningServer frame;
    std::vector<RawConnection> connections;
    // Opened at once, as a load generator does: several wait in the listen queue together.
    for (int i = 0; i < 200; ++i) {
        // No answer is read until all 200 connections are open and have sent their request, so
        // many of them are pending at the server together.
        connections.push_back(frame.connect());
        sendAll(connections.back(), get("/api/token"));
    }
    for (RawConnection& connection : connections) {
        const auto answer = readAnswer(connection);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 200);
    }
    // One line for each connection: none lost and none doubled while they were served side by
    // side.
    EXPECT_EQ(lines(frame.accessLog()).size(), connections.size());
}

// One row: the proxy setting, the header lines to send, each ending in CRLF, and the client
// address that must be logged.
struct ClientRow {
    std::string_view name;
    // Unset and empty differ: nullptr keeps the default of HttpSettings, under which the loopback
    // peer is believed, while the empty text trusts nobody.
    const char* trustedProxies;  // nullptr: unset
    std::string headers;
    std::string client;
};

TEST(HttpClientAddress, ForwardedHeadersFollowTheTrustedProxies) {
    const ClientRow rows[] = {
        {"loopback trusted by default", nullptr,
         "X-Real-Ip:  203.0.113.9 \r\nX-Forwarded-For: 198.51.100.1\r\n", "203.0.113.9"},
        {"forwarded-for from a trusted peer", nullptr,
         "X-Forwarded-For: 198.51.100.1, 10.0.0.1\r\n", "198.51.100.1"},
        {"no forwarding headers", nullptr, "", "127.0.0.1"},
        {"trusting no one", "", "X-Real-Ip: 203.0.113.9\r\n", "127.0.0.1"},
        {"peer outside the listed ranges", "10.0.0.0/8", "X-Forwarded-For: 198.51.100.1\r\n",
         "127.0.0.1"},
        {"peer inside a listed range", "10.0.0.0/8, 127.0.0.1", "X-Forwarded-For: 198.51.100.1\r\n",
         "198.51.100.1"},
    };
    for (const ClientRow& row : rows) {
        SCOPED_TRACE(std::string(row.name));
        HttpSettings settings;
        if (row.trustedProxies != nullptr) {
            // Run only when the row gives a text, since assigning the result replaces the default
            // ranges.
            settings.trustedProxies =
                parseTrustedProxies(row.trustedProxies, settings.ignoredProxies);
        }
        RunningServer frame(RunMode::Test, "127.0.0.1:0", JournalOn::None, settings);
        RawConnection connection = frame.connect();
        sendAll(connection, get("/api/token", row.headers));
        ASSERT_TRUE(readAnswer(connection).has_value());
        const auto line = parseLogLine(frame.accessLog());
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line->client, row.client);
    }
}

TEST(HttpRecovery, ReportShowsHeadMaskedSecretsMessageAndTrace) {
    RunningServer frame;
    RawConnection connection = frame.connect();
    sendAll(
        connection,
        "GET /boom?q=1 HTTP/1.1\r\nHost: localhost\r\nX-B: 2\r\nAuthorization: Bearer s3cret\r\n"
        "cookie: session=s3cret\r\nProxy-Authorization: Basic s3cret\r\nx-a: 1\r\nX-Multi: one\r\n"
        "Trailer: X-T\r\nX-Multi: two\r\n\r\n");
    const auto answer = readAnswer(connection);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 500);
    const std::string report = frame.errors();
    // The secret occurs in three headers, one of them written in lower case, so this also proves
    // that the masking ignores the case of names.
    EXPECT_EQ(report.find("s3cret"), std::string::npos);
    const std::regex opening(
        R"(^\n\n\x1b\[31m\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Recovery\] panic recovered:\n)");
    EXPECT_TRUE(std::regex_search(report, opening)) << report;
    // The report does not repeat the request as sent: names are in canonical case and sorted after
    // Host, the secrets are replaced by "*", and Trailer is left out. The two X-Multi values keep
    // the order in which they arrived. The failure's message follows after an empty line.
    const std::string head =
        "GET /boom?q=1 HTTP/1.1\r\nHost: localhost\r\nAuthorization: *\r\nCookie: "
        "*\r\nProxy-Authorization: *\r\n"
        "X-A: 1\r\nX-B: 2\r\nX-Multi: one\r\nX-Multi: two\r\n\r\n\nboom failure\n";
    EXPECT_NE(report.find("panic recovered:\n" + head), std::string::npos) << report;
    // Innermost first: the first frame that names a function of ours is the thrower.
    const std::size_t thrower = report.find("failDeepInside");
    ASSERT_NE(thrower, std::string::npos) << report;
    EXPECT_LT(thrower, report.find("failingHandler"));
    // A frame is given as file, line and address, then on the next line, after a tab, its source
    // text.
    EXPECT_TRUE(
        std::regex_search(report, std::regex(R"(running_server\.cpp:\d+ \(0x[0-9a-f]+\)\n\t)")))
        << report;
    // The quoted source line must be the very statement that threw, which shows that the trace was
    // taken at the throw and not where the failure was caught.
    EXPECT_NE(report.find("throw std::runtime_error(\"boom failure\");"), std::string::npos)
        << report;
    EXPECT_TRUE(report.ends_with("\x1b[0m\n"));
    EXPECT_EQ(parseLogLine(frame.accessLog())->status, 500);
}

// Each stream leads its lines with a priority only when it is the journal.
TEST(HttpJournal, PrioritiesOnlyOnTheStreamThatIsTheJournal) {
    {
        RunningServer frame(RunMode::Test, "127.0.0.1:0", JournalOn::Err);
        // The server's own flags are checked before the output, so a wrong detection is told apart
        // from a wrong prefix.
        EXPECT_FALSE(frame.server.state->journalOut);
        EXPECT_TRUE(frame.server.state->journalErr);
        RawConnection connection = frame.connect();
        sendAll(connection, get("/boom"));
        ASSERT_TRUE(readAnswer(connection).has_value());
        const std::string report = frame.errors();
        // The report opens with two line feeds. Those make two empty lines, and each of them gets
        // a priority of its own before the coloured text starts.
        ASSERT_TRUE(report.starts_with("<3>\n<3>\n<3>\x1b[31m")) << report;
        // The loop below depends on this: without a final line feed, find would give npos, npos +
        // 1 is 0, and the walk would start over for ever.
        ASSERT_TRUE(report.ends_with("\n"));
        std::size_t lineCount = 0;
        // Steps from the start of one line to the start of the next; after the last line feed the
        // position equals the size and the loop ends.
        for (std::size_t at = 0; at < report.size(); at = report.find('\n', at) + 1) {
            EXPECT_EQ(report.compare(at, 3, "<3>"), 0) << "line at " << at << " of " << report;
            ++lineCount;
        }
        EXPECT_GT(lineCount, 8u);
        EXPECT_TRUE(frame.accessLog().starts_with("[MURLA] "));
    }
    {
        RunningServer frame(RunMode::Test, "127.0.0.1:0", JournalOn::Out);
        EXPECT_TRUE(frame.server.state->journalOut);
        EXPECT_FALSE(frame.server.state->journalErr);
        RawConnection connection = frame.connect();
        sendAll(connection, get("/boom"));
        ASSERT_TRUE(readAnswer(connection).has_value());
        EXPECT_TRUE(frame.errors().starts_with("\n\n\x1b[31m"));
        const std::string line = frame.accessLog();
        EXPECT_TRUE(line.starts_with("<6>[MURLA] ")) << line;
        // The only line feed is the last character, so the entry is one line and needs only the
        // one prefix.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
}

// The same load is run for each row; only the buffering of the log and the stream that counts as
// the journal change.
struct BurstRow {
    std::string_view name;
    std::string buffered;  // MURLA_ACCESS_LOG_BUFFERED: "1" holds a turn's lines
    JournalOn journal;
};

// Pipelined bursts on several connections at once, with a request that waits for work
// elsewhere in each and paths long enough to pass 64 KiB of lines per burst: every
// line comes whole, once, and in each connection's order, buffered or not.
TEST(HttpAccessLog, EveryLineOfPipelinedBurstsWholeAndInOrder) {
    constexpr int kConnections = 4;
    constexpr int kRequests = 150;
    const BurstRow rows[] = {
        {"unbuffered", "", JournalOn::None},
        {"buffered", "1", JournalOn::None},
        {"buffered, the journal", "1", JournalOn::Out},
    };
    for (const BurstRow& row : rows) {
        SCOPED_TRACE(std::string(row.name));
        RunningServer frame(RunMode::Test, "127.0.0.1:0", row.journal,
                            {.accessLogBuffered = !row.buffered.empty()});
        const auto pathOf = [](int c, int i) {
            // The middle request of each burst, number 75, goes to a route that waits for work
            // elsewhere, so the requests behind it can only be answered after a suspension.
            if (i == kRequests / 2) return std::string("/blocking");
            // The path carries connection and request number, so that a logged line can be traced
            // to its origin. The filler varies from 0 to 899 characters: request 20 has 740,
            // request 25 has 925 % 900 = 25.
            return "/c" + std::to_string(c) + "/" + std::to_string(i) + "/" +
                   std::string(static_cast<std::size_t>(i * 37 % 900), 'p');
        };
        std::vector<RawConnection> connections;
        for (int c = 0; c < kConnections; ++c) {
            connections.push_back(frame.connect());
            std::string burst;
            for (int i = 0; i < kRequests; ++i) {
                burst += get(pathOf(c, i));
            }
            // Every burst is sent before the first answer is read, so the server has all the
            // connections to work on at once.
            sendAll(connections.back(), burst);
        }
        for (int c = 0; c < kConnections; ++c) {
            for (int i = 0; i < kRequests; ++i) {
                const auto answer = readAnswer(connections[static_cast<std::size_t>(c)]);
                ASSERT_TRUE(answer.has_value()) << c << " " << i;
                // The numbered paths have no route and give 404; only the request in the middle is
                // answered with 200.
                ASSERT_EQ(answer->status, i == kRequests / 2 ? 200 : 404) << c << " " << i;
            }
        }
        // Every answer is in; its line follows within one turn of its loop.
        std::string logged;
        const std::size_t expected = kConnections * kRequests;
        // Polls until all 600 line feeds are there, at most 3000 times with 10 ms between, or
        // about 30 s. A shortfall is then reported by the count below instead of hanging here.
        for (int wait = 0; wait < 3000 && std::count(logged.begin(), logged.end(), '\n') <
                                              static_cast<std::ptrdiff_t>(expected);
             ++wait) {
            logged += frame.accessLog();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One more read after the expected number has come, so that surplus lines are counted too
        // and a doubled line is noticed.
        logged += frame.accessLog();
        // For each connection, the number of the request whose line must come next. Lines of
        // different connections may mix freely; only the order within one connection is fixed.
        std::vector<int> next(kConnections, 0);
        std::size_t count = 0;
        for (std::string line : lines(logged)) {
            ++count;
            if (row.journal == JournalOn::Out) {
                ASSERT_TRUE(line.starts_with("<6>")) << line.substr(0, 80);
                // parseLogLine expects the line to start with "[MURLA]", so the checked priority
                // is cut off first.
                line.erase(0, 3);
            }
            const auto parsed = parseLogLine(line);
            ASSERT_TRUE(parsed.has_value()) << line.substr(0, 200);
            // This path names no connection, so its line cannot be put in order; it is covered by
            // the total count alone.
            if (parsed->path == "/blocking") {
                EXPECT_EQ(parsed->status, 200);
                continue;
            }
            // In "/c2/17/ppp" the number starts at index 2, and stoi stops at the slash, giving
            // connection 2.
            const int c = std::stoi(parsed->path.substr(2));
            ASSERT_TRUE(c >= 0 && c < kConnections) << parsed->path.substr(0, 40);
            int& i = next[static_cast<std::size_t>(c)];
            i += i == kRequests / 2 ? 1 : 0;
            EXPECT_EQ(parsed->path, pathOf(c, i)) << "connection " << c;
            EXPECT_EQ(parsed->status, 404);
            ++i;
        }
        EXPECT_EQ(count, expected);
        // The last request is number 149, so a complete sequence leaves every counter at 150; a
        // line missing at the end would leave it lower.
        EXPECT_EQ(next, std::vector<int>(kConnections, kRequests));
    }
}

TEST(HttpRecovery, TraceOfAFailureOffTheIoThreads) {
    RunningServer frame;
    RawConnection connection = frame.connect();
    sendAll(connection, get("/blocking-failure"));
    ASSERT_TRUE(readAnswer(connection).has_value());
    const std::string report = frame.errors();
    // The line feeds on both sides make sure that the message stands on a line of its own.
    EXPECT_NE(report.find("\nworker failure\n"), std::string::npos) << report;
    // The trace must show the function that threw on the worker, not merely the place where the
    // failure was raised again for the waiting handler.
    EXPECT_NE(report.find("failOffThread"), std::string::npos) << report;
}

TEST(HttpRecovery, FailureAfterTheAnswerBeganKeepsWhatWasSent) {
    RunningServer frame(RunMode::Debug);
    // Takes away the notices printed at the start, so that the later look at the errors concerns
    // this request alone.
    frame.errors();
    RawConnection connection = frame.connect();
    sendAll(connection, get("/late"));
    const auto answer = readAnswer(connection);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "partial");
    // The log shows 500 although the client received 200: the status line had already gone out and
    // could not be changed, but the failure is still recorded.
    EXPECT_EQ(parseLogLine(frame.accessLog())->status, 500);
    EXPECT_NE(frame.errors().find(
                  "[MURLA-debug] [WARNING] Headers were already written. Wanted to override status "
                  "code 200 with 500\n"),
              std::string::npos);
    // The connection goes on.
    sendAll(connection, get("/api/token"));
    // The partial answer was framed completely, so the same connection can carry another request.
    ASSERT_TRUE(readAnswer(connection).has_value());
}

TEST(HttpNotices, DebugModePrintsWarningRoutesAndRedirects) {
    RunningServer frame(RunMode::Debug);
    const std::string notices = frame.errors();
    const std::string warning =
        "[MURLA-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
        "production.\n"
        " - using env:\texport MURLA_MODE=release\n"
        " - using code:\tmurla::setRunMode(murla::RunMode::Release)\n\n";
    EXPECT_TRUE(notices.starts_with(warning)) << notices;
    // Searching for the warning together with the first two routes proves that they follow it
    // directly and in this order. Methods are padded to six characters; CONNECT is longer and is
    // printed in full, which moves its row by one.
    EXPECT_NE(notices.find(
                  warning +
                  "[MURLA-debug] GET    /                         --> greeting (3 handlers)\n"
                  "[MURLA-debug] GET    /api/token                --> tokenRecord (3 handlers)\n"),
              std::string::npos)
        << notices;
    EXPECT_NE(notices.find(
                  "[MURLA-debug] CONNECT /tunnel                   --> anyHandler (3 handlers)\n"),
              std::string::npos);

    RawConnection connection = frame.connect();
    sendAll(connection, get("/api/token/"));
    ASSERT_TRUE(readAnswer(connection).has_value());
    // Compared as a whole, because the notices of the start were already taken by the earlier
    // call; the redirect must be the only thing printed since.
    EXPECT_EQ(frame.errors(),
              "[MURLA-debug] redirecting request 301: /api/token/ --> /api/token\n");
}

// TRUSTED_PROXIES as the start takes it: the ranges, and the entries it ignored.
HttpSettings trustingOnly(const char* listed) {
    HttpSettings settings;
    // The call fills two fields: it returns the usable ranges and puts the entries it could not
    // read into ignoredProxies, from which the notice is made.
    settings.trustedProxies = parseTrustedProxies(listed, settings.ignoredProxies);
    return settings;
}

TEST(HttpNotices, MalformedTrustedProxyEntryIsIgnoredWithANotice) {
    RunningServer frame(RunMode::Debug, "127.0.0.1:0", JournalOn::None,
                        trustingOnly("127.0.0.1, 10.0.0.0/99"));
    EXPECT_NE(frame.errors().find(
                  "[MURLA-debug] [WARNING] TRUSTED_PROXIES entry \"10.0.0.0/99\" is neither an "
                  "address nor a CIDR range; ignored\n"),
              std::string::npos);
    RawConnection connection = frame.connect();
    sendAll(connection, get("/api/token", "X-Real-Ip: 203.0.113.9\r\n"));
    ASSERT_TRUE(readAnswer(connection).has_value());
    EXPECT_EQ(parseLogLine(frame.accessLog())->client, "203.0.113.9");
}

TEST(HttpNotices, ReleaseAndTestModesPrintNone) {
    for (const RunMode mode : {RunMode::Release, RunMode::Test}) {
        // The unusable proxy entry is there to provoke a notice, which these modes must hold back.
        RunningServer frame(mode, "127.0.0.1:0", JournalOn::None, trustingOnly("bogus"));
        RawConnection connection = frame.connect();
        // Each of the first two targets would print a notice in debug mode: the redirect its own
        // line, and "/late" the warning about headers already written.
        for (const std::string_view target : {"/api/token/", "/late", "/api/token"}) {
            sendAll(connection, get(target));
            ASSERT_TRUE(readAnswer(connection).has_value());
        }
        const std::string errors = frame.errors();
        EXPECT_EQ(errors.find("[MURLA-debug]"), std::string::npos) << errors;
        // The recovery works the same in every mode.
        EXPECT_NE(errors.find("[Recovery] panic recovered:"), std::string::npos);
        // Three requests but two lines, because the redirect is not logged in these modes either.
        EXPECT_EQ(lines(frame.accessLog()).size(), 2u);
    }
}

}  // namespace
}  // namespace murla::test
