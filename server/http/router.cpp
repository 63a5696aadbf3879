// The route tables: registration with its notice, and the lookups by method and path.

#include "server/http/router.h"

#include <algorithm>

#include "server/http/debug_notice.h"
#include "server/http/server_state.h"
#include "system/process_end.h"
#include "text/utf8.h"

namespace murla {
namespace {

// Does not return, so the checks in addRoute and the end of nameRouteCredential need no return or
// else branch after calling it.
[[noreturn]] void registrationFailed(std::string_view rule) {
    std::string line = "murla: route registration: ";
    line.append(rule);
    line.push_back('\n');
    endProcess(2, line);
}

// Width is counted in code points, not bytes, so a path with multi-byte characters still lines up.
// Text at or over the width is appended whole, not cut.
void appendPadded(std::string& out, std::string_view text, std::size_t width) {
    out.append(text);
    const std::size_t have = codePointCount(text);
    if (have < width) {
        out.append(width - have, ' ');
    }
}

}  // namespace

void addRoute(Server& server, std::string_view method, std::string_view path, Handler handler,
              std::string_view handlerName, std::size_t bodyLimit) {
    if (!path.starts_with('/')) {
        registrationFailed("path must begin with '/'");
    }
    if (method.empty()) {
        registrationFailed("HTTP method can not be empty");
    }
    if (!handler) {
        registrationFailed("there must be at least one handler");
    }
    std::vector<RouteTable>& tables = server.state->routes.tables;
    auto table = std::find_if(tables.begin(), tables.end(),
                              [method](const RouteTable& t) { return t.method == method; });
    if (table == tables.end()) {
        tables.push_back(RouteTable{std::string(method), {}});
        // The push_back may have moved the vector's storage, which invalidates the iterator from
        // find_if, so it is taken afresh from the end.
        table = tables.end() - 1;
    }
    // StringHash and std::equal_to<> are transparent, so this looks up the string_view without
    // building a std::string.
    if (table->routes.contains(path)) {
        registrationFailed("handlers are already registered for path '" + std::string(path) + "'");
    }
    table->routes.emplace(std::string(path),
                          Route{std::move(handler), std::string(handlerName), bodyLimit});
    // The body is read before its route is known: every request keeps what the most
    // demanding route reads, one byte over its bound included.
    if (bodyLimit > 0) {
        // The maximum only grows: a limit of 100 sets 101, and a later route with a limit of 50
        // leaves it at 101.
        server.state->bodyKept = std::max(server.state->bodyKept, bodyLimit + 1);
    }

    std::string notice;
    // "GET" is padded to six columns and followed by a blank, so the path starts in the eighth
    // column.
    appendPadded(notice, method, 6);
    notice.push_back(' ');
    appendPadded(notice, path, 25);
    notice.append(" --> ");
    notice.append(handlerName);
    notice.append(" (" + std::to_string(kChainLength) + " handlers)");
    debugNotice(server.state->streams.err, notice);
}

// Must run after addRoute for the same method and path. A second call for the route replaces the
// credential.
void nameRouteCredential(Server& server, std::string_view method, std::string_view path,
                         std::string_view credential) {
    for (RouteTable& table : server.state->routes.tables) {
        if (table.method != method) continue;
        if (const auto found = table.routes.find(path); found != table.routes.end()) {
            found->second.credential = std::string(credential);
            return;
        }
    }
    // Reached both when the method has no table and when its table lacks the path.
    registrationFailed("no route to name a credential for at '" + std::string(path) + "'");
}

// The pointer goes into the tables vector: registering a route for a new method may move the
// tables and leave it dangling.
const RouteTable* findTable(const Server& server, std::string_view method) {
    for (const RouteTable& table : server.state->routes.tables) {
        if (table.method == method) {
            return &table;
        }
    }
    return nullptr;
}

// The match is exact, so "/a/" does not find a route registered as "/a".
const Route* findRoute(const RouteTable& table, std::string_view path) {
    const auto found = table.routes.find(path);
    return found == table.routes.end() ? nullptr : &found->second;
}

}  // namespace murla
