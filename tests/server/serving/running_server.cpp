/*
 * Runs a server inside the test process, on a thread of its own, with routes whose handlers each
 * provoke one kind of answer: plain JSON, an exception, blocking work or a parked request. The
 * constructor builds the server, adds the routes, listens and then starts the thread; the
 * destructor stops the serving and joins it. Standard output and error are pipes, which tests read
 * to see the access log and the errors. A test that asks for /slow shares a promise with its
 * handler through slowRelease.
 */
#include "running_server.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "server/http/json_answer.h"
#include "server/http/park.h"
#include "server/http/router.h"
#include "server/net/listen.h"
#include "server/net/listener_state.h"
#include "server/serving/io_thread.h"
#include "server/serving/serve.h"

namespace murla::test {
namespace {

Task tokenRecord(Context& context) {
    answerJson(context, 200, {{"Token", "abc"}, {"ExpiresTime", std::int64_t{1700000000}}});
    co_return;
}

// Kept out of line so that optimised builds still show it as a frame of its own.
[[noreturn, gnu::noinline]] void failDeepInside() {
    throw std::runtime_error("boom failure");
}

Task failingHandler(Context&) {
    failDeepInside();
    // Never reached, but it makes this function a coroutine, so the exception is thrown inside the
    // coroutine body and not by an ordinary call.
    co_return;
}

Task escapes(Context& context) {
    answerJson(context, 200, "msg", "<b>&");
    co_return;
}

Task requestEcho(Context& context) {
    answerJson(context, 200,
               {{"path", context.path},
                {"query", context.query},
                {"target", context.target},
                {"x", header(context, "x-test")}});
    co_return;
}

Task writesThenFails(Context& context) {
    // Written before the throw, so the failure meets a response that already has body bytes.
    writeBody(context, "partial");
    throw std::logic_error("late failure");
    co_return;
}

struct Unencodable {};
[[maybe_unused]] void appendJson(std::string& out, const Unencodable&) {
    // Leaves an unclosed object in the output before throwing, so encoding fails halfway and not
    // at its start.
    out.append("{\"half\":");
    throw std::runtime_error("cannot encode");
}

Task badJson(Context& context) {
    answerJson(context, 200, Unencodable{});
    co_return;
}

Task created(Context& context) {
    setStatus(context, 201);
    co_return;
}

[[noreturn, gnu::noinline]] void failOffThread() {
    throw std::out_of_range("worker failure");
}

Task blockingWork(Context& context) {
    int result = 0;
    // The lambda may write through the reference because result lives in the coroutine frame,
    // which lasts across the suspension.
    co_await runBlocking([&result] { result = 42; });
    answerJson(context, 200, {{"result", std::int64_t{result}}});
}

Task blockingFailure(Context&) {
    co_await runBlocking([] { failOffThread(); });
}

Task slow(Context& context) {
    // slowRelease must point to a live promise here. A promise gives out its future once, so each
    // /slow request needs a fresh one.
    std::future<void> released = slowRelease->get_future();
    co_await runBlocking([&released] { released.wait(); });
    answerJson(context, 200, "msg", "slow");
}

Task anyHandler(Context& context) {
    answerJson(context, 200, "method", context.method);
    co_return;
}

// What the handler was given of the request body.
Task bodyEcho(Context& context) {
    answerJson(context, 200, "body", requestBody(context));
    co_return;
}

// What ended the wait of a request parked by /park, as its body.
void answerParkedTest(const void*, std::uint64_t cookie, ParkEnd why, Context& context) {
    const char* ended = why == ParkEnd::Woken ? "woken" : why == ParkEnd::Stop ? "stop" : "limit";
    answerJson(context, 200, {{"ended", ended}, {"cookie", static_cast<std::int64_t>(cookie)}});
}

// GET /park parks on kParkChannel for 30 s, or 200 ms with the query "short".
Task parking(Context& context) {
    const auto limit = context.query == "short" ? std::chrono::milliseconds(200)
                                                : std::chrono::milliseconds(30'000);
    // The handler returns without an answer; answerParkedTest writes it when the wait ends, and
    // gets the 7 back as its cookie.
    parkRequest(context, &kParkChannel, 7, limit, answerParkedTest);
    co_return;
}

}  // namespace

Task greeting(Context& context) {
    answerJson(context, 200, "msg", "hello");
    co_return;
}

RunningServer::RunningServer(RunMode mode, const std::string& address, JournalOn journal,
                             HttpSettings settings) {
    setRunMode(mode);
    std::string journalStream;
    if (journal != JournalOn::None) {
        struct stat status {};
        ::fstat(journal == JournalOn::Out ? out.writeEnd : err.writeEnd, &status);
        // Names the chosen pipe by device and inode, so device 14 and inode 5021 give "14:5021".
        journalStream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    }
    server = createServer({.out = out.writeEnd, .err = err.writeEnd}, settings, journalStream);
    addRoute(server, "GET", "/", greeting, "greeting");
    addRoute(server, "GET", "/api/token", tokenRecord, "tokenRecord");
    addRoute(server, "GET", "/boom", failingHandler, "failingHandler");
    addRoute(server, "GET", "/escape", escapes, "escapes");
    addRoute(server, "GET", "/a b", requestEcho, "requestEcho");
    addRoute(server, "GET", "/dir/", greeting, "greeting");
    addRoute(server, "GET", "/late", writesThenFails, "writesThenFails");
    addRoute(server, "GET", "/badjson", badJson, "badJson");
    addRoute(server, "GET", "/created", created, "created");
    addRoute(server, "GET", "/blocking", blockingWork, "blockingWork");
    addRoute(server, "GET", "/blocking-failure", blockingFailure, "blockingFailure");
    addRoute(server, "GET", "/slow", slow, "slow");
    addRoute(server, "GET", "/park", parking, "parking");
    addRoute(server, "POST", "/submit", anyHandler, "anyHandler");
    addRoute(server, "POST", "/body", bodyEcho, "bodyEcho", 8);
    addRoute(server, "POST", "/no-body", bodyEcho, "bodyEcho");
    addRoute(server, "PUT", "//", anyHandler, "anyHandler");
    addRoute(server, "CONNECT", "/tunnel", anyHandler, "anyHandler");
    listener = listen(address);
    if (!listener.state) {
        // Thrown before the thread starts, since the destructor that joins it does not run for a
        // constructor that throws.
        throw std::runtime_error(listener.failure);
    }
    // The thread uses members through this, so the object must stay in place until the join. It
    // also writes failure, which may be read only after that join.
    thread = std::thread([this] { failure = serveListener(server, listener, serving); });
}

void waitForLoopsToWait(ServingState& serving) {
    std::vector<IoThread*> loops;
    {
        // Held just for the copy, so the polling below does not keep the mutex.
        const std::lock_guard lock(serving.mutex);
        loops = serving.loops;
    }
    // A loop that waits, or has begun a turn since, has finished the turn it was in.
    for (IoThread* thread : loops) {
        const Loop& loop = thread->connections.loop;
        const auto first = loop.busySince.load(std::memory_order_acquire);
        // With first at 500, a reading of 500 sleeps again, while 0 or 730 ends the wait. After
        // 20,000 sleeps of 500 µs, at least 10 s, it goes on to the next loop without reporting
        // anything.
        for (int i = 0; i < 20'000; ++i) {
            const auto now = loop.busySince.load(std::memory_order_acquire);
            if (now == 0 || now != first) break;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
}

// Keeps the newline on each line: "a\nb\n" gives "a\n" and "b\n", and an empty text gives no
// lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return out;
}

std::string RunningServer::accessLog() {
    // A client can have its answer before the loop's turn is over, so the pipe is drained only
    // after the turns under way have ended.
    waitForLoopsToWait(serving);
    return drainPipe(out.readEnd);
}

RunningServer::~RunningServer() {
    // Must come before the join, which would otherwise wait for a server nobody has told to stop.
    stopServing(serving);
    thread.join();
}

}  // namespace murla::test
