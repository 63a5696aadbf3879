#pragma once
// The HTTP server frame: the run mode, a server with its access log and recovery,
// routes by method and path, the request context handed to handlers and its JSON
// answer, and serving on a listening address until listening fails.

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/task.h"

namespace murla {

// ---- Run mode ---------------------------------------------------------------------

enum class RunMode : std::uint8_t { Debug, Release, Test };

// Settles the mode from MURLA_MODE's value, once, during process initialisation: unset
// or empty selects debug, exactly "debug", "release" or "test" selects that mode. Any
// other value writes "murla mode unknown: <value>" to standard error and exits with 2.
void settleRunMode(std::string_view mode);
void setRunMode(RunMode mode);
RunMode runMode();

// ---- Request context ----------------------------------------------------------------

struct ContextState;  // the frame's own part: the parsed head and the answer being built

// One request and its answer. The frame recycles a connection's context from one
// request to the next; the views are valid for the length of the request.
struct Context {
    std::string_view method;
    std::string_view target;  // the request target as sent
    std::string_view path;    // percent-decoded, without the query
    std::string_view query;   // as sent, without the "?"
    std::string_view peer;    // "host:port", IPv6 in brackets, IPv4-mapped as plain IPv4

    int status = 200;           // the recorded answer status
    std::int64_t written = -1;  // -1 until the head is committed, then the body bytes

    ContextState* state = nullptr;
};

// The first value of a request header (name without regard to case), or "".
std::string_view header(const Context& context, std::string_view name);

// Records the status. Once the head is committed a change only reaches the access log
// (and, in debug mode, a notice).
void setStatus(Context& context, int status);
// Adds an answer header; ignored once the head is committed. CR and LF become blanks.
void addHeader(Context& context, std::string_view name, std::string_view value);
bool hasHeader(const Context& context, std::string_view name);
// Appends body bytes; the first write commits the head with the status recorded then.
// The whole answer goes to the client in one write when the request is finished.
void writeBody(Context& context, std::string_view bytes);

// ---- JSON answers ---------------------------------------------------------------------

using JsonScalar = std::variant<std::string_view, std::int64_t>;

// One member of a record; a record's members are written in the order given.
struct JsonMember {
    std::string_view key;
    JsonScalar value;
};

void appendJson(std::string& out, std::string_view text);
void appendJson(std::string& out, std::int64_t number);
void appendJson(std::string& out, const JsonScalar& value);
void appendJson(std::string& out, std::span<const JsonMember> record);
// Members in ascending byte order of key, which is the map's own order.
void appendJson(std::string& out, const std::map<std::string, std::string>& object);

template <typename T>
concept JsonWritable = requires(std::string& out, const T& value) {
    appendJson(out, value);
};

// Records `status`, sets Content-Type "application/json; charset=utf-8" unless one is
// set, and writes the value as compact JSON and one line feed. A value that fails to
// encode (its appendJson throws) writes nothing; the failure goes to the recovery.
template <JsonWritable T>
void answerJson(Context& context, int status, const T& value);

void answerJson(Context& context, int status, std::span<const JsonMember> record);
void answerJson(Context& context, int status, std::initializer_list<JsonMember> record);
// A one-member object {key: value}.
void answerJson(Context& context, int status, std::string_view key, std::string_view value);

// ---- Server -------------------------------------------------------------------------------

// A handler is a coroutine, so that a handler that must wait suspends only its own
// request. It must never block an io thread: see awaitCallback.
using Handler = std::function<Task(Context&)>;

// Called once, from any thread, when work handed elsewhere has ended.
using Resume = std::function<void()>;

// What `co_await awaitCallback(start)` waits on: calls `start` with a Resume and
// suspends the calling coroutine until that is called; the coroutine then continues on
// its own io thread. An exception from `start` is rethrown in the caller (and a later
// call of the Resume does nothing).
class [[nodiscard]] CallbackWait {
  public:
    explicit CallbackWait(std::function<void(Resume)> start) : start_(std::move(start)) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> waiting);
    void await_resume() const {
        if (failure_) std::rethrow_exception(failure_);
    }

  private:
    std::function<void(Resume)> start_;
    std::exception_ptr failure_;
};

inline CallbackWait awaitCallback(std::function<void(Resume)> start) {
    return CallbackWait(std::move(start));
}

// Runs `work` on a thread of its own and resumes the calling coroutine on its own io
// thread when it has finished; an exception from `work` is rethrown in the caller.
Task runBlocking(std::function<void()> work);

// Where the frame writes: standard output and standard error unless a test points
// them elsewhere.
struct ServerStreams {
    int out = 1;  // the access log
    int err = 2;  // debug notices and recovery reports
};

// What the frame tells an observer about each request that ran a chain: every routed
// request and every 404 answer, the requests the access log lists.
struct RequestRecord {
    std::string_view route;  // the registered path that took the request; "" for none
    int status = 0;
    std::chrono::nanoseconds latency{};
};

// Called on the io thread that served the request, after its access-log line; it must
// be cheap and must not block.
using RequestObserver = std::function<void(const RequestRecord&)>;

// The frame's own part of a server: the streams and settings taken at start, and the
// routes. Only the frame's files see inside it.
struct ServerState;
struct ServerStateDelete {
    void operator()(ServerState* state) const;
};

// A server as createServer makes it. Its users may change what is here before serving.
struct Server {
    bool accessLog = true;      // one line per request on the access-log stream
    bool slashRedirect = true;  // a path one trailing slash off a route is redirected
    RequestObserver onRequest;  // empty: nothing observes the requests
    std::unique_ptr<ServerState, ServerStateDelete> state;
};

// What the frame takes from the process's surroundings, read once at start. The texts
// are the variables' values as set; an empty one is read as unset. Every member has an
// initializer, so that a designated initializer may name only the ones it sets.
struct FrameSettings {
    std::optional<std::string> trustedProxies{};  // TRUSTED_PROXIES; set but empty trusts no one
    std::string headerTimeout{};                  // MURLA_HEADER_TIMEOUT
    std::string keepAliveTimeout{};               // MURLA_KEEPALIVE_TIMEOUT
    std::string sendTimeout{};                    // MURLA_SEND_TIMEOUT
    std::string bodyTimeout{};                    // MURLA_BODY_TIMEOUT
    std::string stopTimeout{};                    // MURLA_STOP_TIMEOUT: unset is no orderly stop
    std::string journalStream{};                  // JOURNAL_STREAM
    std::string port{};                           // PORT
    std::string listenAddress{};                  // MURLA_LISTEN_ADDRESS
};

// The server with its default middleware (access log, then recovery). Tests the access
// log's stream for a terminal, takes the trusted proxies (unset: 127.0.0.0/8 and ::1;
// set: exactly the entries listed, malformed ones ignored with a debug notice), the
// time limits and the listening address from `settings` and, in debug mode, prints the
// debug warning.
Server createServer(ServerStreams streams = {}, const FrameSettings& settings = {});

// A server for a further listener (see SideListener): `main`'s streams, time limits,
// trusted proxies and journal streams, no routes, no debug notices of its own.
Server createSideServer(const Server& main);

// Registers `handler` for `method` and `path`. A broken rule (path must begin with '/',
// method not empty, a handler given, one registration per method and path) is a
// programming error: the message goes to standard error and the process exits with 2.
void addRoute(Server& server, std::string_view method, std::string_view path, Handler handler,
              std::string_view handlerName);

// ---- Serving ----------------------------------------------------------------------------------

struct ListenerState;

// A socket listening at an address, ready to be served, or the failure to listen.
struct Listener {
    std::shared_ptr<ListenerState> state;  // empty when listening failed
    std::string failure;
    std::uint16_t port = 0;  // the bound port (useful after ":0")
};

// Listens on "host:port": an empty host is every interface, IPv4 and IPv6; a host is an
// IP literal, IPv6 in brackets. The port is decimal 0 to 65535 or a service name from
// the services database, taken unchanged.
Listener listen(std::string_view address);

// "host:port", the host in brackets when it is an IPv6 literal not already bracketed.
std::string joinHostPort(std::string_view host, std::string_view port);

// The sockets that socket activation passed to this process (LISTEN_FDS and LISTEN_PID,
// from descriptor 3 on), none when there are none; LISTEN_* are unset afterwards.
std::vector<int> passedSockets();
// Serves on listening sockets made elsewhere: TCP or Unix stream sockets. Anything else
// among them is a failure to listen.
Listener listenOn(std::span<const int> fds);
// The listener's addresses as "host:port" or "unix:/path", comma-separated.
std::string listeningAddresses(const Listener& listener);

// A further listener, served with a server (routes, access-log setting) of its own.
struct SideListener {
    const Server* server = nullptr;
    Listener* listener = nullptr;
};

// Accepts and serves on the calling thread and one io thread more for each further CPU
// of the process's affinity mask, until the listener fails or `stop` is called; returns
// the failure's text. The `sides` are served on the same io threads for as long as the
// main listener is; a side that fails stops only its own accepting.
std::string serve(const Server& server, Listener& listener,
                  std::span<const SideListener> sides = {});

// Makes `serve` return (with "server stopped"); callable from any thread, also before
// `serve` begins.
void stop(const Listener& listener);

// The serving phase's run: the address ":" + the server's port (":8080" when empty), on
// its listen host when one is set, with its debug notices, then listen and serve, `sides` too.
// Returns the failure that ended serving.
std::string run(const Server& server, std::span<const SideListener> sides = {});

// ---- Orderly stop -----------------------------------------------------------------------------

// Asks the serving phase (`run`, when its server has a stop timeout) to stop in order:
// it accepts no more at once, answers the requests already read, closes idle
// connections at once and the others after their answer, and returns when none is
// left or the stop timeout has passed; asked again, it cuts the ones left at once.
// Callable from any thread; false when no such `run` serves (not yet, or no more).
bool stopServingInOrder();

// After `run` returned: whether an orderly stop ended it, and how many connections
// its limit cut before their answer.
struct StopOutcome {
    bool stopped = false;
    std::size_t cut = 0;
};
StopOutcome stopOutcome();

// ---- Template definitions -------------------------------------------------------------------

std::string& beginJsonAnswer(Context& context, int status);  // the scratch to encode into
void finishJsonAnswer(Context& context);

template <JsonWritable T>
void answerJson(Context& context, int status, const T& value) {
    std::string& out = beginJsonAnswer(context, status);
    appendJson(out, value);
    finishJsonAnswer(context);
}

}  // namespace murla
