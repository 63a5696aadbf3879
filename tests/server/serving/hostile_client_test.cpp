// Clients that try to make the server hold memory or connections, smuggle a body as a
// request, or write into the access log: through a real listener on loopback.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "running_server.h"
#include "server/http/connection.h"
#include "server/http/server_state.h"
#include "server/net/listener_state.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;

const std::string kChunkedPost =
    "POST /submit HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kSmuggled = "GET /api/token HTTP/1.1\r\nHost: localhost\r\n\r\n";

std::string postWithCoding(std::string_view coding) {
    return "POST /submit HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: " + std::string(coding) +
           "\r\n\r\n" + kSmuggled;
}

// Resident memory of this process, where the server runs, in bytes.
std::size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stoul(line.substr(6)) * 1024;
        }
    }
    return 0;
}

bool readable(const RawConnection& connection) {
    pollfd one{connection.fd, POLLIN, 0};
    return ::poll(&one, 1, 0) > 0;
}

// Sends `count` filler bytes after the request, stopping as soon as the server answers
// or stops reading: an endless line, as far as the server can tell.
void streamFiller(RawConnection& connection, std::size_t count) {
    const std::string filler(64 * 1024, 'a');
    for (std::size_t sent = 0; sent < count && !readable(connection);) {
        const ssize_t n = ::send(connection.fd, filler.data(), filler.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

struct HostileRow {
    std::string_view name;
    std::string request;
    std::size_t filler;  // bytes of 'a' streamed after the request
    int status;
    std::optional<std::string> logPath;  // nothing: refused, closed, no access-log line
};

constexpr std::size_t kFlood = 256u << 20;

std::vector<HostileRow> hostileRows() {
    return {
        // What the server buffers of one request stays bounded.
        {"endless chunk extension", kChunkedPost + "1;", kFlood, 400, std::nullopt},
        {"endless chunk extension value", kChunkedPost + "1;name=", kFlood, 400, std::nullopt},
        {"endless trailer section", kChunkedPost + "1\r\na\r\n0\r\nX-Trailer: ", kFlood, 400,
         std::nullopt},
        {"long but complete chunk extension",
         kChunkedPost + "1;" + std::string(100'000, 'e') + "\r\na\r\n0\r\n\r\n", 0, 400,
         std::nullopt},
        {"short chunk extension and trailer are read past",
         kChunkedPost + "1;name=value\r\na\r\n0\r\nX-Trailer: t\r\n\r\n", 0, 200, "/submit"},
        // A body whose length cannot be known is refused, not served as a request.
        {"identity coding", postWithCoding("identity"), 0, 400, std::nullopt},
        {"chunked not the last coding", postWithCoding("chunked, gzip"), 0, 400, std::nullopt},
        {"a coding that only contains chunked", postWithCoding("xchunked"), 0, 400, std::nullopt},
        {"empty coding", postWithCoding(""), 0, 400, std::nullopt},
        // Framed by chunked, a coding before it is one the server cannot decode.
        {"a coding before chunked", postWithCoding("gzip, chunked"), 0, 501, std::nullopt},
        {"a coding before chunked, over two lines",
         "POST /submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
         "Chunked\r\n\r\n"
         "0\r\n\r\n",
         0, 501, std::nullopt},

        // A body past 64 KiB is refused before it is read, whatever its framing.
        {"a length no body may have",
         "POST /submit HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999999\r\n\r\n", kFlood, 413,
         std::nullopt},
        {"a length past the bound, the 100 asked for",
         "POST /submit HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\nExpect: "
         "100-continue\r\n\r\n",
         0, 413, std::nullopt},
        {"chunks past the bound", kChunkedPost + "10001\r\n", kFlood, 413, std::nullopt},
        {"a body at the bound is read",
         "POST /submit HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" +
             std::string(65'536, 'b'),
         0, 200, "/submit"},
        {"chunks at the bound are read",
         kChunkedPost + "8000\r\n" + std::string(0x8000, 'b') + "\r\n8000\r\n" +
             std::string(0x8000, 'b') + "\r\n0\r\n\r\n",
         0, 200, "/submit"},
        // One large field is as good as many small ones while the head fits.
        {"value of 65,533 bytes", get("/api/token", "X-Big: " + std::string(65'533, 'v') + "\r\n"),
         0, 200, "/api/token"},
        {"name of 70,000 bytes", get("/api/token", std::string(70'000, 'n') + ": v\r\n"), 0, 200,
         "/api/token"},
        {"value of 1,000,000 bytes",
         get("/api/token", "X-Big: " + std::string(1'000'000, 'v') + "\r\n"), 0, 200, "/api/token"},
        // HTTP/1.0 knows no interim answer: the first answer is the real one.
        {"HTTP/1.0 expecting 100-continue",
         "POST /submit HTTP/1.0\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc", 0, 200,
         "/submit"},
        // The decoded path cannot write a line of its own or drive a terminal.
        {"line feed in the path",
         get("/x%0A%5BMURLA%5D%202026/12/20%20-%2011:00:00%20%7C%20200%20%7C"), 0, 404,
         "/x%0A[MURLA] 2026/12/20 - 11:00:00 | 200 |"},
        {"escape sequence in the path", get("/%1B%5B2J%1B%5D0;t%07"), 0, 404, "/%1B[2J%1B]0;t%07"},
        {"carriage return, tab, delete", get("/a%0Db%09c%7Fd%00"), 0, 404, "/a%0Db%09c%7Fd%00"},
        {"other characters stay as decoded", get("/%C3%A9%20%7E%25"), 0, 404, "/\xC3\xA9 ~%"},
    };
}

TEST(HttpHostileClients, RefusedBoundedOrServedAsTheyShouldBe) {
    RunningServer frame;
    for (const HostileRow& row : hostileRows()) {
        SCOPED_TRACE(std::string(row.name));
        const std::size_t before = residentBytes();
        RawConnection connection = frame.connect();
        sendAll(connection, row.request);
        streamFiller(connection, row.filler);
        if (row.filler > 0) {
            // What was streamed was read past, not kept.
            EXPECT_LT(residentBytes(), before + (32u << 20));
        }
        const auto answer = readAnswer(connection);
        if (!answer) {
            ADD_FAILURE() << "no answer";
            continue;
        }
        EXPECT_EQ(answer->status, row.status);
        const std::string logged = frame.accessLog();
        if (!row.logPath) {
            EXPECT_TRUE(answer->header("Date").has_value());
            EXPECT_EQ(answer->header("Connection").value_or(""), "close");
            EXPECT_TRUE(closedByPeer(connection));
            EXPECT_EQ(logged, "");
            continue;
        }
        EXPECT_TRUE(logged.ends_with(" " + *row.logPath + "\n")) << logged;
        EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
        EXPECT_EQ(logged.find('\x1b'), std::string::npos);
    }
}

TEST(HttpHostileClients, EveryRefusalCarriesADate) {
    RunningServer frame;
    for (const std::string& request :
         {std::string("GARBAGE\r\n\r\n"), get("/%zz"),
          get("/api/token", "X-Big: " + std::string(kHeaderLimit, 'a') + "\r\n")}) {
        RawConnection connection = frame.connect();
        sendAll(connection, request);
        const auto answer = readAnswer(connection);
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->header("Date").has_value()) << answer->statusLine;
    }
}

// An answer of about 2 MB: far more than a small window and the server's socket buffer hold.
const std::string kLongQuery(1'000'000, 'q');

// Connections the server accepts from now on take this small send buffer: with a small
// window at the client, an answer of 2 MB has to wait for it to read.
void shrinkSendBuffers(RunningServer& frame) {
    const int bytes = 16 * 1024;
    for (const auto& socket : frame.listener.state->sockets) {
        ASSERT_EQ(::setsockopt(socket->fd.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);
    }
}

// An answer that ends the connection arrives whole, even when the client's later bytes
// reach the server while that answer is still being written.
TEST(HttpClosingAnswers, ArriveWholeThoughTheClientSentMoreMeanwhile) {
    RunningServer frame;
    const std::string closing[] = {
        "GET /dir?" + kLongQuery + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "GET /dir?" + kLongQuery + " HTTP/1.0\r\n\r\n",
    };
    for (const std::string& request : closing) {
        SCOPED_TRACE(request.substr(request.size() - 30));
        RawConnection connection = connectTo(frame.listener.port, "127.0.0.1", 4096);
        sendAll(connection, request);
        // The answer has begun: the server may have written all of it, and the stray line
        // comes after.
        pollfd begun{connection.fd, POLLIN, 0};
        ASSERT_EQ(::poll(&begun, 1, 20'000), 1);
        sendAll(connection, "\r\n");
        const auto answer = readAnswer(connection);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 301);
        EXPECT_NE(answer->header("Location").value_or("").find(kLongQuery), std::string::npos);
        EXPECT_TRUE(closedByPeer(connection));
    }
}

// ---- The request's grammar --------------------------------------------------------------

struct GrammarRow {
    std::string_view name;
    std::string request;
    int status;   // 400: refused, closed, no access-log line
    bool closes;  // a served request whose connection ends with its answer
};

std::vector<GrammarRow> grammarRows() {
    const std::string chunked =
        "POST /submit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    return {
        {"HTTP/1.1 without Host", "GET /api/token HTTP/1.1\r\n\r\n", 400, true},
        {"two Host lines", get("/api/token", "Host: y\r\n"), 400, true},
        {"Host with a blank inside", "GET /api/token HTTP/1.1\r\nHost: a b\r\n\r\n", 400, true},
        {"Host with a port that is no number", "GET /api/token HTTP/1.1\r\nHost: a:b\r\n\r\n", 400,
         true},
        {"Host with an unclosed IP literal", "GET /api/token HTTP/1.1\r\nHost: [::1\r\n\r\n", 400,
         true},
        {"Host with a port", "GET /api/token HTTP/1.1\r\nHost: a.example:8080\r\n\r\n", 200, false},
        {"Host as an IP literal", "GET /api/token HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 200, false},
        {"Host with an escape", "GET /api/token HTTP/1.1\r\nHost: a%2Db\r\n\r\n", 200, false},
        {"empty Host", "GET /api/token HTTP/1.1\r\nHost:\r\n\r\n", 200, false},
        {"HTTP/1.0 needs no Host", "GET /api/token HTTP/1.0\r\n\r\n", 200, true},
        {"HTTP/1.0 with a transfer coding ends its connection",
         "POST /submit HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
         "0\r\n\r\n" +
             get("/api/token"),
         200, true},
        {"HTTP/1.2 is served as 1.1", "GET /api/token HTTP/1.2\r\nHost: x\r\n\r\n", 200, false},
        {"HTTP/1.9 is HTTP/1.1: it names its host", "GET /api/token HTTP/1.9\r\n\r\n", 400, true},
        {"HTTP/2.0 is refused", "GET /api/token HTTP/2.0\r\nHost: x\r\n\r\n", 400, true},
        {"a raw byte past ASCII in the target", "GET /api/\xFF HTTP/1.1\r\nHost: x\r\n\r\n", 400,
         true},
        {"a raw quote in the query", "GET /api/token?\"x\" HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
        {"every other character a target may hold",
         "GET /api/token?a-._~!$&'()*+,;=:@/?%41[] HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
        {"an empty line after a request", get("/api/token") + "\r\n", 200, false},
        {"a bare line feed after a request", get("/api/token") + "\n", 200, false},
        {"an empty line before the request line", "\r\n" + get("/api/token"), 200, false},
        {"a bare line feed before the request line", "\n" + get("/api/token"), 200, false},
        {"two empty lines before the request line", "\r\n\r\n" + get("/api/token"), 400, true},
        {"a head whose last line ends on a bare line feed",
         "GET /api/token HTTP/1.1\r\nHost: x\n\r\n", 400, true},
        {"a field line on a bare line feed", "GET /api/token HTTP/1.1\r\nHost: x\nX: y\r\n\r\n",
         400, true},
        {"a request line on a bare line feed", "GET /api/token HTTP/1.1\nHost: x\r\n\r\n", 400,
         true},
        {"a head ended by a bare line feed", "GET /api/token HTTP/1.1\r\nHost: x\r\n\n", 400, true},
        {"an unterminated quote in a chunk extension", chunked + "2;a=\"x\r\n", 400, true},
        {"a chunk line on a bare line feed", chunked + "2;a=b\n", 400, true},
        {"a quoted chunk extension is read past", chunked + "2;a=\"x \\\" y\"\r\nab\r\n0\r\n\r\n",
         200, false},
    };
}

// Each row whole and in two parts: where a request is cut changes nothing.
TEST(HttpRequestGrammar, RefusedOrServedAliveOrClosedTheSameInParts) {
    RunningServer frame;
    for (const GrammarRow& row : grammarRows()) {
        for (const std::size_t cut :
             {row.request.size(), std::size_t{1}, row.request.size() / 2, row.request.size() - 1}) {
            SCOPED_TRACE(std::string(row.name) + ", cut at " + std::to_string(cut));
            RawConnection connection = frame.connect();
            sendAll(connection, std::string_view(row.request).substr(0, cut));
            if (cut < row.request.size()) {
                // A pause makes the parts two reads; were they one, the row still holds.
                std::this_thread::sleep_for(20ms);
                sendAll(connection, std::string_view(row.request).substr(cut));
            }
            const auto answer = readAnswer(connection);
            if (!answer) {
                ADD_FAILURE() << "no answer";
                continue;
            }
            EXPECT_EQ(answer->status, row.status);
            if (row.closes) {
                EXPECT_TRUE(closedByPeer(connection));
            } else {
                sendAll(connection, get("/api/token"));
                const auto next = readAnswer(connection);
                ASSERT_TRUE(next.has_value());
                EXPECT_EQ(next->status, 200);
            }
            const std::string logged = frame.accessLog();
            EXPECT_EQ(logged.empty(), row.status == 400) << logged;
        }
    }
}

// ---- Time limits -------------------------------------------------------------------------

struct Step {
    enum Kind { Send, Trickle, Answer, Pause, Release, Closed, Cut } kind;
    std::string bytes = {};
    int status = 0;
};

Step send(std::string bytes) {
    return {Step::Send, std::move(bytes)};
}
// A byte every 100 ms, until the server closes the connection; it must close it before
// the last.
Step trickle(std::string bytes) {
    return {Step::Trickle, std::move(bytes)};
}
Step answer(int status) {
    return {Step::Answer, {}, status};
}
const Step kPause{Step::Pause};      // 2.5 s: well past a limit of one second
const Step kRelease{Step::Release};  // lets GET /slow answer
const Step kClosed{Step::Closed};    // closed by the server without an answer
const Step kCut{Step::Cut};          // closed by the server in the middle of a (logged) answer

struct TimeoutRow {
    std::string_view name;
    const char* headerTimeout;
    const char* keepAliveTimeout;
    std::vector<Step> steps;
    const char* sendTimeout = "";  // unset: a minute
    const char* bodyTimeout = "";
    int receiveBuffer =
        0;  // the client's SO_RCVBUF, and a small one at the server; 0: the system's
};

// A row's limit in whole seconds, 0 for none; empty is the default minute.
std::chrono::seconds limitOf(const char* text) {
    return std::chrono::seconds(*text == '\0' ? 60 : std::stoi(text));
}

std::vector<TimeoutRow> timeoutRows() {
    return {
        {"a connection that sends nothing is closed", "1", "1", {kClosed}},
        {"a head that never ends is closed",
         "1",
         "1",
         {send("GET / HTTP/1.1\r\nHost: x\r\n"), kClosed}},
        {"an idle kept connection is closed", "1", "1", {send(get("/")), answer(200), kClosed}},
        {"the idle limit is its own", "0", "1", {send(get("/")), answer(200), kClosed}},
        {"a kept connection's next head has its limit without an idle limit",
         "1",
         "0",
         {send(get("/")), answer(200), send("GET / HTTP/1.1\r\nHo"), kClosed}},
        {"a body that stops coming is closed",
         "0",
         "0",
         {send("POST /submit HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"), kClosed},
         "0",
         "1"},
        {"a body that comes a byte at a time is closed at its limit",
         "0",
         "0",
         {send(kChunkedPost),
          trickle("1\r\na\r\n1\r\nb\r\n1\r\nc\r\n1\r\nd\r\n1\r\ne\r\n0\r\n\r\n"), kClosed},
         "0",
         "1"},
        {"an empty line after a request leaves its connection idle",
         "1",
         "0",
         {send(get("/") + "\r\n"), answer(200), kPause, send(get("/")), answer(200)}},
        {"so does one that comes later, in parts",
         "1",
         "0",
         {send(get("/")), answer(200), send("\r"), kPause, send("\n"), kPause, send(get("/")),
          answer(200)}},
        {"an answer the client stops reading is cut",
         "0",
         "0",
         {send(get("/a%20b?" + kLongQuery)), kPause, kCut},
         "1",
         "0",
         4096},
        {"a slow handler is never cut, nor the request waiting behind it",
         "1",
         "1",
         {send(get("/slow") + get("/api/token")), kPause, kRelease, answer(200), answer(200),
          kClosed},
         "1",
         "1"},
        {"no limits",
         "0",
         "0",
         {kPause, send(get("/")), answer(200), kPause, send(get("/")), answer(200)}},
    };
}

TEST(HttpTimeouts, IdleAndUnfinishedConnectionsAreClosedWithoutAnswerOrLogLine) {
    for (const TimeoutRow& row : timeoutRows()) {
        SCOPED_TRACE(std::string(row.name));
        std::optional<RunningServer> frame;
        frame.emplace(RunMode::Test, "127.0.0.1:0", JournalOn::None,
                      HttpSettings{.headerTimeout = limitOf(row.headerTimeout),
                                   .keepAliveTimeout = limitOf(row.keepAliveTimeout),
                                   .sendTimeout = limitOf(row.sendTimeout),
                                   .bodyTimeout = limitOf(row.bodyTimeout)});
        if (row.receiveBuffer > 0) shrinkSendBuffers(*frame);
        std::promise<void> release;
        slowRelease = &release;
        RawConnection connection = connectTo(frame->listener.port, "127.0.0.1", row.receiveBuffer);
        int answered = 0;
        for (const Step& step : row.steps) {
            switch (step.kind) {
                case Step::Send:
                    sendAll(connection, step.bytes);
                    break;
                case Step::Trickle: {
                    std::size_t sent = 0;
                    for (; sent < step.bytes.size() && !readable(connection); ++sent) {
                        sendAll(connection, step.bytes.substr(sent, 1));
                        std::this_thread::sleep_for(100ms);
                    }
                    EXPECT_LT(sent, step.bytes.size()) << "the whole body came";
                    break;
                }
                case Step::Answer: {
                    const auto got = readAnswer(connection);
                    ASSERT_TRUE(got.has_value());
                    EXPECT_EQ(got->status, step.status);
                    ++answered;
                    break;
                }
                case Step::Pause:
                    std::this_thread::sleep_for(2500ms);
                    break;
                case Step::Release:
                    release.set_value();
                    break;
                case Step::Closed:
                    // A server that never closes leaves the read to its 20 s guard, and
                    // then the connection is still open.
                    EXPECT_FALSE(readAnswer(connection).has_value());
                    EXPECT_TRUE(closedByPeer(connection));
                    break;
                case Step::Cut:
                    EXPECT_FALSE(readAnswer(connection).has_value());
                    ++answered;
                    break;
            }
        }
        slowRelease = nullptr;
        const std::string logged = frame->accessLog();
        EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), answered) << logged;
    }
}

}  // namespace
}  // namespace murla::test
