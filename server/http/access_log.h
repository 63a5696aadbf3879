#pragma once
// The access log: one line per request that ran a chain, and the request observer.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/context.h"
#include "server/http/server.h"

namespace murla {

inline constexpr std::string_view kAccessTag = "[MURLA]";

struct AccessEntry {
    std::chrono::system_clock::time_point end;
    int status = 0;
    std::chrono::nanoseconds latency{};
    std::string_view client;
    std::string_view method;
    std::string_view path;
    // Read by the JSON line alone.
    std::int64_t bytes = 0;         // the answer body's bytes
    std::string_view credential{};  // the route's (nameRouteCredential); "" for none
};

struct Route;

void formatAccessLine(std::string& out, const AccessEntry& entry, bool terminal);
// MURLA_ACCESS_LOG_FORMAT=json: {"time":...,"status":...} and a line feed, the strings
// JSON-escaped; no colours, whatever the stream is.
void formatAccessJson(std::string& out, const AccessEntry& entry);

// Tells the observer of the request in `context`, whose chain ran from `start` to `end`,
// and leaves its access-log line in the context's accessLine unless the server has none.
// `route`: the route that took it, nullptr for none.
void logAccess(const Server& server, const Context& context, const Route* route,
               std::chrono::system_clock::time_point start,
               std::chrono::system_clock::time_point end);
// The client as the request's line names it: its forwarded address from a trusted
// proxy, else its peer.
std::string_view clientOf(const Context& context);
// logAccess for a request whose head is gone, with the client it named (a parked one).
void logAccessAs(const Server& server, const Context& context, const Route* route,
                 std::chrono::system_clock::time_point start,
                 std::chrono::system_clock::time_point end, std::string_view client);

struct ContextState;
struct Server;

// Writes (or, buffered on a loop's thread, holds) the line logAccess left in `state` for
// the request whose answer has just gone out (or never will), then empties it; nothing
// when there is none. The access log owns the line: logAccess fills it, this empties it.
void writePendingLine(const Server& server, ContextState& state);

// Writes the access-log lines this thread holds, in one write, in the order they
// came. A loop calls it before each wait; it does nothing when none are held.
void flushAccessLog();

}  // namespace murla
