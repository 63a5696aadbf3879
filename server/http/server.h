#pragma once
// A server: its streams, its access log and recovery, its routes and what observes
// its requests.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "server/http/handler.h"
#include "server/http/http_settings.h"

namespace murla {

// Where the HTTP layer writes: standard output and standard error unless a test points
// them elsewhere.
struct ServerStreams {
    int out = 1;  // the access log
    int err = 2;  // debug notices and recovery reports
};

// What the HTTP layer tells an observer about each request that ran a chain: every routed
// request and every 404 answer, the requests the access log lists.
struct RequestRecord {
    std::string_view route;  // the registered path that took the request; "" for none
    int status = 0;
    std::chrono::nanoseconds latency{};
};

// Called on the io thread that served the request, after its access-log line; it must
// be cheap and must not block.
using RequestObserver = std::function<void(const RequestRecord&)>;

// The HTTP layer's own part of a server: the streams and settings taken at start, and the
// routes. Only the HTTP layer's files see inside it.
struct ServerState;
struct ServerStateDelete {
    void operator()(ServerState* state) const;
};

// A server as createServer makes it. Its users may change what is here before serving.
struct Server {
    bool accessLog = true;      // one line per request on the access-log stream
    bool slashRedirect = true;  // a path one trailing slash off a route is redirected
    RequestObserver onRequest;  // empty: nothing observes the requests
    // Each connection's peer identity is taken when it is accepted (a system call or
    // two more), for the handlers to read in Context::peerIdentity.
    bool peerIdentity = false;
    std::unique_ptr<ServerState, ServerStateDelete> state;
};

// The server with its default middleware (access log, then recovery). Tests the access
// log's stream for a terminal, takes `settings` and, in debug mode, prints the debug
// warning and a debug notice for each ignored TRUSTED_PROXIES entry.
Server createServer(ServerStreams streams = {}, const HttpSettings& settings = {},
                    std::string_view journalStream = {});

// A server for a further listener (see SideListener): `main`'s streams, time limits,
// trusted proxies and journal streams, no routes, no debug notices of its own.
Server createSideServer(const Server& main);

}  // namespace murla
