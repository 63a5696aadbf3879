#pragma once
// Routing: registering a route, and the tables by method and path.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/http/context.h"
#include "server/http/handler.h"
#include "server/http/server.h"

namespace murla {

struct Route {
    Handler handler;
    std::string handlerName;
    std::size_t bodyLimit = 0;  // what of a request body the handler reads (addRoute)
    std::string credential{};   // what the JSON access log names (nameRouteCredential)
};

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

struct RouteTable {
    std::string method;
    std::unordered_map<std::string, Route, StringHash, std::equal_to<>> routes;
};

// One table per method, in order of first registration: a handful of methods, so a
// scan beats a map.
struct RouteTables {
    std::vector<RouteTable> tables;
};

// The route notice counts the chain: access log, recovery, handler.
inline constexpr int kChainLength = 3;

const RouteTable* findTable(const Server& server, std::string_view method);
const Route* findRoute(const RouteTable& table, std::string_view path);

// Registers `handler` for `method` and `path`. A broken rule (path must begin with '/',
// method not empty, a handler given, one registration per method and path) is a
// programming error: the message goes to standard error and the process exits with 2.
// With a `bodyLimit`, the handler reads the request body (requestBody in context.h):
// its first `bodyLimit` bytes and one more, so that it can tell a body over its bound;
// without one, as for every route that takes none, the body is read past and dropped.
void addRoute(Server& server, std::string_view method, std::string_view path, Handler handler,
              std::string_view handlerName, std::size_t bodyLimit = 0);

// Names the credential whose token the registered route at `method` and `path` serves:
// the JSON access log gives its lines a "credential" field. A route not registered is a
// programming error, as in addRoute.
void nameRouteCredential(Server& server, std::string_view method, std::string_view path,
                         std::string_view credential);

}  // namespace murla
