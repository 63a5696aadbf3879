// The request driver: every parsed request passes driveRequest, and every answer,
// routed, redirected or refused with 404, passes finishAnswer. Committing an empty
// head for an answer that wrote nothing happens there and nowhere else, so a stage
// that only records a status (the recovery's 500, a redirect without a body) cannot
// commit a head too early.

#include "server/http/request.h"

#include <chrono>

#include "server/http/access_log.h"
#include "server/http/answer.h"
#include "server/http/context_state.h"
#include "server/http/recovery.h"
#include "server/http/redirect.h"
#include "server/http/router.h"

namespace murla {
namespace {

// The redirect's target when a route is one trailing slash away, or "".
std::string redirectTarget(const Server& server, const RouteTable& table, const Context& context) {
    if (!server.slashRedirect || context.method == "CONNECT" || context.path == "/") {
        return {};
    }
    std::string other = slashVariant(context.path);
    return findRoute(table, other) != nullptr ? other : std::string();
}

}  // namespace

// Commits the head when nothing was written yet (an empty answer with the status
// recorded now) and builds it into `head`.
bool finishAnswer(Context& context, std::string& head) {
    if (context.written < 0) {
        writeBody(context, {});
    }
    const ContextState& state = *context.state;
    buildAnswerHead(head, context, !state.keepAlive,
                    state.chainEnd >= 0 ? state.chainEnd : std::time(nullptr));
    return context.method != "HEAD" && statusAllowsBody(state.committedStatus) &&
           !state.body.empty();
}

namespace {

// The chain's end, begun at `start`: for a request no route took (`route` null), the
// 404 chain's default answer, and its log line.
void endChain(const Server& server, Context& context, const Route* route,
              std::chrono::system_clock::time_point start) {
    const auto end = std::chrono::system_clock::now();
    context.state->chainEnd = std::chrono::system_clock::to_time_t(end);
    // Before its line, which counts the body's bytes.
    if (route == nullptr && context.written < 0 && context.status == 404) {
        addHeader(context, "Content-Type", "text/plain");
        writeBody(context, "404 page not found");
    }
    logAccess(server, context, route, start, end);
}

}  // namespace

Task driveRequest(const Server& server, Context& context, std::string& head, bool& withBody) {
    const RouteTable* table = findTable(server, context.method);
    const Route* route = table != nullptr ? findRoute(*table, context.path) : nullptr;
    // Kept for the route that reads bodies; no other handler sees one.
    if (route == nullptr || route->bodyLimit == 0) context.state->requestBody.clear();
    const std::string other =
        route == nullptr && table != nullptr ? redirectTarget(server, *table, context) : "";
    if (!other.empty()) {
        // A redirect runs no chain: it is neither logged nor observed.
        redirect(context, other);
    } else {
        // The route's chain, or for a request no route takes the 404 chain (no handler),
        // run in this frame: a frame of its own would cost every request one more.
        if (route == nullptr) setStatus(context, 404);
        const auto start = std::chrono::system_clock::now();
        if (route != nullptr) co_await recover(server, context, route->handler);
        // A parked request is logged when its answer is written.
        if (ParkOrder& park = context.state->park; park.answer != nullptr) {
            park.start = start;
            park.route = route;
            withBody = false;
            co_return;
        }
        endChain(server, context, route, start);
    }
    withBody = finishAnswer(context, head);
}

}  // namespace murla
