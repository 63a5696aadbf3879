#pragma once
// Routing: the tables by method and path.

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

}  // namespace murla
