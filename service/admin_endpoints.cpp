// The admin listener's routes. They answer plain text, are never logged, and look only
// at what the service already keeps: the held token, the last renewal's outcome and
// the metrics.

#include "service/admin_endpoints.h"

#include <memory>
#include <string>

#include "logging/logging.h"
#include "server/http/json_answer.h"
#include "server/http/park.h"
#include "server/http/router.h"
#include "server/net/client_address.h"
#include "server/net/listen.h"
#include "service/build_info.h"
#include "service/endpoints.h"
#include "service/readiness.h"
#include "service/settings.h"
#include "service/token_report.h"
#include "service/token_routes.h"
#include "service_manager/service_manager.h"
#include "token/renewal.h"
#include "token/token_keeper.h"

namespace murla {
namespace {

// At start, startAdmin hooks request counting into the main server, builds the admin server from
// the routes below and opens its listener; sidesOf then lends both to serving as a side listener.
// Event counts reach the metrics through the request hook and the token observers, while levels
// such as a token's expiry are read afresh at each scrape. Route handlers refer to the credentials
// and their keepers without owning them, but share ownership of the metrics.
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

void answerText(Context& context, int status, std::string_view contentType, std::string_view text) {
    setStatus(context, status);
    addHeader(context, "Content-Type", contentType);
    writeBody(context, text);
}

Task healthz(Context& context) {
    answerText(context, 200, kTextType, "ok\n");
    co_return;
}

// The reason goes out with either status, so a probe that gets a 503 also gets the cause in the
// body.
void answerReadiness(Context& context, const Readiness& state) {
    answerText(context, state.ready ? 200 : 503, kTextType, state.reason + "\n");
}

Task readyz(const Credentials& credentials, Context& context) {
    answerReadiness(context, readinessOf(credentials, now()));
    co_return;
}

Task readyzOf(const TokenKeeper& keeper, Context& context) {
    answerReadiness(context, readinessOf(keeper, now()));
    co_return;
}

// Takes the metrics pointer by value: the coroutine's frame then holds its own share, whatever
// becomes of the route's closure.
Task scrapeMetrics(std::shared_ptr<metrics::Metrics> metrics, const Credentials& credentials,
                   const AuditLog* audit, bool waiting, Context& context) {
    metrics::ScrapeFigures figures;
    if (waiting) figures.waitingRequests = parkedCount();
    figures.statusLinesDropped = statusLinesDropped();
    // One entry per keeper, in the order of `credentials.keepers`. The entry carries no name, so
    // its position is all that ties it to a credential; makeServiceMetrics lists the labels and
    // countTokenEvents numbers its observers in that same order.
    for (const std::unique_ptr<TokenKeeper>& keeper : credentials.keepers) {
        metrics::TokenFigures& token = figures.tokens.emplace_back();
        token.renewalsInFlight = static_cast<std::int64_t>(renewalsInFlight(*keeper));
        // Loaded once into a local pointer, so the record stays alive between the check and the
        // read even if a renewal swaps the token meanwhile. With no token held, the expiry keeps
        // its default.
        if (const std::shared_ptr<const HeldToken> held = keeper->token.load()) {
            token.expiry = held->record.ExpiresTime.unixSeconds;
        }
    }
    if (audit) figures.auditWriteFailures = auditWriteFailures(*audit);
    answerText(context, 200, metrics::kContentType, metrics::scrape(*metrics, figures));
    co_return;
}

// The operator's way out of a token the provider no longer takes: one renewal now,
// whatever the reports' interval, shared by the asks that come while it runs. Never the
// token itself: the admin port hands out none.
Task forceRenewal(TokenKeeper& keeper, Context& context) {
    // Lives in the coroutine's frame, which stays in place while the coroutine is suspended, so
    // the callback may write to it by reference. The callback must store the outcome before it
    // calls `resume`, since the code after the await reads it.
    FetchOutcome outcome;
    co_await awaitCallback([&keeper, &outcome](Resume resume) {
        renewForOperator(keeper, [&outcome, resume](const FetchOutcome& ended) {
            outcome = ended;
            resume();
        });
    });
    // Read only after the renewal has ended, so that the expiry reported is that of the token held
    // now. An Ok outcome with no record held still takes the 502 branch.
    const std::shared_ptr<const Token> held = heldRecord(keeper);
    if (outcome.result == FetchResult::Ok && held) {
        answerJson(context, 200, {{"ExpiresTime", held->ExpiresTime.unixSeconds}});
    } else {
        answerJson(context, 502, "message", renewalFailureMessage(keeper, outcome));
    }
}

// A forced renewal costs a token request each time: from a scraper's network, unless
// the operator says otherwise, it is refused.
Task forceRenewalFromLoopback(TokenKeeper& keeper, Context& context) {
    if (!isLoopbackPeer(context.peer)) {
        answerJson(context, 403, "message", "Forced renewals are taken only from loopback peers");
        co_return;
    }
    co_await forceRenewal(keeper, context);
}

// Failed leaves the switch for the last return, so a value that matches no case is counted as a
// failure too.
metrics::RenewalResult renewalResult(FetchResult result) {
    switch (result) {
        case FetchResult::Ok:
            return metrics::RenewalResult::Ok;
        case FetchResult::Rejected:
            return metrics::RenewalResult::Rejected;
        case FetchResult::Failed:
            break;
    }
    return metrics::RenewalResult::Failed;
}

}  // namespace

// The layout fixes routes and labels before anything is counted: "/" first, then the token routes.
// Without named credentials the layout's own default for `credentials` stands.
std::shared_ptr<metrics::Metrics> makeServiceMetrics(const Credentials& credentials,
                                                     const ServiceSettings& settings, bool gated) {
    metrics::MetricsLayout layout{.routes = {"/"},
                                  .tokenReports = settings.renewEndpoint,
                                  .denials = gated,
                                  .sinks = settings.sinks};
    for (const std::string& route : tokenRoutes(credentials, settings.renewEndpoint)) {
        layout.routes.push_back(route);
    }
    if (credentials.named) {
        // Emptied first so that labels and keepers match by position: two named keepers give
        // exactly two labels, at indexes 0 and 1.
        layout.credentials.clear();
        for (const std::unique_ptr<TokenKeeper>& keeper : credentials.keepers) {
            layout.credentials.push_back(labelOf(*keeper));
        }
    }
    return metrics::makeMetrics(layout, buildInfo());
}

// Each observer copies the shared metrics pointer and its keeper's index, so it depends on neither
// this call's locals nor the loop. The second keeper's renewals, for example, are counted under
// index 1.
void countTokenEvents(Credentials& credentials, const std::shared_ptr<metrics::Metrics>& metrics) {
    for (std::size_t index = 0; index < credentials.keepers.size(); ++index) {
        TokenKeeper& keeper = *credentials.keepers[index];
        TokenObserver counting;
        counting.fetchEnded = [metrics, index](const FetchOutcome& outcome) {
            metrics::countRenewal(*metrics, renewalResult(outcome.result), outcome.duration, index);
        };
        counting.writeFailed = [metrics, index] {
            metrics::countTokenWriteFailure(*metrics, index);
        };
        addObserver(keeper, std::move(counting));
    }
}

// Assigns the server's one request hook, so a hook set earlier is replaced.
void countRequests(Server& main, std::shared_ptr<metrics::Metrics> metrics) {
    main.onRequest = [metrics = std::move(metrics)](const RequestRecord& record) {
        metrics::countRequest(*metrics, record.route, record.status, record.latency);
    };
}

Server createAdminServer(const Server& main, const std::shared_ptr<metrics::Metrics>& metrics,
                         Credentials& credentials, const ServiceSettings& settings,
                         const AuditLog* audit) {
    Server admin = createSideServer(main);
    admin.accessLog = false;
    admin.slashRedirect = false;
    // Not owned: the service's keepers outlive its servers.
    // Probes may ask with HEAD: the HTTP layer answers it as GET, without the body.
    for (const std::string_view method : {"GET", "HEAD"}) {
        addRoute(admin, method, "/healthz", healthz, "healthz");
        addRoute(
            admin, method, "/readyz",
            [&credentials](Context& context) { return readyz(credentials, context); }, "readyz");
        for (const std::unique_ptr<TokenKeeper>& keeper : credentials.keepers) {
            // The flag is the same for every keeper: without names the loop ends at its first pass
            // and only the plain /readyz exists.
            if (!credentials.named) break;
            addRoute(
                admin, method, "/readyz/" + labelOf(*keeper),
                [&keeper = *keeper](Context& context) { return readyzOf(keeper, context); },
                "readyz");
        }
    }
    for (const std::unique_ptr<TokenKeeper>& keeper : credentials.keepers) {
        if (!settings.renewEndpoint) break;
        // An unnamed keeper gets "/renew"; one named "a" gets "/renew/a".
        const std::string path = keeper->name.empty() ? "/renew" : "/renew/" + keeper->name;
        // Decided once, when the routes are made: the handler registered either checks the peer or
        // does not, and requests never consult the setting.
        if (settings.adminRenewFromAny) {
            addRoute(
                admin, "POST", path,
                [&keeper = *keeper](Context& context) { return forceRenewal(keeper, context); },
                "forceRenewal");
        } else {
            addRoute(
                admin, "POST", path,
                [&keeper = *keeper](Context& context) {
                    return forceRenewalFromLoopback(keeper, context);
                },
                "forceRenewal");
        }
    }
    addRoute(
        admin, "GET", "/metrics",
        [metrics, &credentials, audit, waiting = settings.waitForChange](Context& context) {
            return scrapeMetrics(metrics, credentials, audit, waiting, context);
        },
        "metrics");
    return admin;
}

AdminListener startAdmin(const ServiceSettings& settings, Server& main,
                         const std::shared_ptr<metrics::Metrics>& metrics, Credentials& credentials,
                         const AuditLog* audit) {
    AdminListener admin;
    // Returns with both pointers null, which sidesOf turns into no sides, and leaves the main
    // server without the counting hook.
    if (!settings.adminAddress || !metrics) {
        return admin;
    }
    countRequests(main, metrics);
    // Kept on the heap so that the server's address survives a move of the returned record; the
    // pointers sidesOf gives out rely on that.
    admin.server =
        std::make_unique<Server>(createAdminServer(main, metrics, credentials, settings, audit));
    const ListenAddress& where = *settings.adminAddress;
    admin.listener = std::make_unique<Listener>(
        listen(where, joinHostPort(where.host, std::to_string(where.port))));
    if (!admin.listener->state) {
        logging::fatal("Admin listener: " + admin.listener->failure);
    }
    // The bound port, which port 0 leaves to the system.
    logging::info("Admin endpoints on http://" +
                  joinHostPort(where.host, std::to_string(admin.listener->port)));
    return admin;
}

// The pointers are borrowed: `admin` must outlive the serving that uses them. Testing the server
// alone is enough, as startAdmin sets the listener whenever it sets the server.
std::vector<SideListener> sidesOf(const AdminListener& admin) {
    if (!admin.server) {
        return {};
    }
    return {SideListener{admin.server.get(), admin.listener.get()}};
}

}  // namespace murla
