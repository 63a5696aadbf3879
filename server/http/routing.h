#pragma once
// Routing: the tables by method and path, the path's escapes, and the trailing-slash
// redirect.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/http/context.h"
#include "server/http/server.h"
#include "server/loop/handler.h"

namespace murla {

struct Route {
    Handler handler;
    std::string handlerName;
    std::size_t bodyLimit = 0;  // what of a request body the handler reads (addRoute)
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

// Percent-decodes `text` into `out`; false on a malformed escape.
bool percentDecode(std::string_view text, std::string& out);
// Appends `path` with every byte outside a URL path's characters as %XX.
void appendPathEscaped(std::string& out, std::string_view path);
void appendHtmlEscaped(std::string& out, std::string_view text);
// The path one trailing slash away: without it when longer than "/" and ending in "/",
// with it otherwise.
std::string slashVariant(std::string_view path);

const RouteTable* findTable(const Server& server, std::string_view method);
const Route* findRoute(const RouteTable& table, std::string_view path);

// Answers with the trailing-slash redirect to `newPath`.
void redirect(Context& context, std::string_view newPath);

}  // namespace murla
