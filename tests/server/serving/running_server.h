#pragma once
// A server served on an ephemeral loopback port, its access log and standard error
// captured in pipes, with the routes the serving tests need.

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "logging/run_mode.h"
#include "raw_http.h"
#include "server/http/context.h"
#include "server/http/http_settings.h"
#include "server/http/server.h"
#include "server/net/listener.h"
#include "server/serving/serve.h"

namespace murla::test {

// Which captured stream the server is told (as JOURNAL_STREAM names it) is the journal.
enum class JournalOn { None, Out, Err };

struct RunningServer {
    Pipe out;
    Pipe err;
    Server server;
    Listener listener;
    ServingState serving;
    std::thread thread;
    std::string failure;

    // Creates the server (in `mode`), registers the test routes and serves at `address`.
    explicit RunningServer(RunMode mode = RunMode::Test, const std::string& address = "127.0.0.1:0",
                           JournalOn journal = JournalOn::None, HttpSettings settings = {});
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;
    ~RunningServer();

    RawConnection connect() const { return connectTo(listener.port); }
    // What the access log holds once every loop has been seen waiting again: a request's
    // line follows its answer within the loop's turn.
    std::string accessLog();
    std::string errors() const { return drainPipe(err.readEnd); }
};

// Returns once each loop of `serving` has been seen waiting for its next event or past
// the turn it was in (or a hang guard passed): whatever it sent, it has logged.
void waitForLoopsToWait(ServingState& serving);

// The lines of `text`, each with its line feed.
std::vector<std::string> lines(const std::string& text);

// GET / of the serving tests: {"msg":"hello"}.
Task greeting(Context& context);

// What GET /park parks on; its answer says what ended the wait ({"ended":"woken"},
// "limit" or "stop") and its cookie, 7.
inline const int kParkChannel = 0;

// GET /slow waits for this before it answers.
inline std::promise<void>* slowRelease = nullptr;

}  // namespace murla::test
