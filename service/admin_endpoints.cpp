// The admin listener's routes. They answer plain text, are never logged, and look only
// at what the service already keeps: the held token, the last renewal's outcome and
// the metrics.

#include <memory>
#include <string>

#include "logging/logging.h"
#include "server/net/listen.h"
#include "service/service.h"
#include "source_revision.h"
#include "token/renewal.h"
#include "token/token_keeper.h"

namespace murla {
namespace {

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

Task readyz(const TokenKeeper& keeper, Context& context) {
    const std::shared_ptr<const Token> held = keeper.token.load();
    const Readiness state = readiness(held.get(), now(), lastRenewalFailure(keeper));
    answerText(context, state.ready ? 200 : 503, kTextType, state.reason + "\n");
    co_return;
}

Task scrapeMetrics(std::shared_ptr<metrics::Metrics> metrics, const TokenKeeper& keeper,
                   const AuditLog* audit, Context& context) {
    metrics::setRenewalsInFlight(*metrics, static_cast<std::int64_t>(renewalsInFlight()));
    metrics::ScrapeFigures figures;
    if (const std::shared_ptr<const Token> held = keeper.token.load()) {
        figures.tokenExpiry = held->ExpiresTime.unixSeconds;
    }
    if (audit) figures.auditWriteFailures = auditWriteFailures(*audit);
    answerText(context, 200, metrics::kContentType, metrics::scrape(*metrics, figures));
    co_return;
}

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

// `keeper` keeps the keeper alive for the handlers, or points at one that outlives them.

}  // namespace

std::shared_ptr<metrics::Metrics> makeServiceMetrics() {
    return metrics::makeMetrics({"/", "/api/token"}, {MURLA_VERSION, MURLA_REVISION});
}

void countTokenEvents(TokenKeeper& keeper, std::shared_ptr<metrics::Metrics> metrics) {
    TokenObserver observer;
    observer.fetchEnded = [counted = metrics, &keeper](const FetchOutcome& outcome) {
        metrics::countRenewal(*counted, renewalResult(outcome.result), outcome.duration);
        noteRenewalOutcome(keeper, outcome.result == FetchResult::Ok ? std::string_view{}
                                   : outcome.failure.empty() ? std::string_view("unknown cause")
                                                             : std::string_view(outcome.failure));
    };
    observer.writeFailed = [counted = std::move(metrics)] {
        metrics::countTokenWriteFailure(*counted);
    };
    keeper.observer = std::move(observer);
}

void countRequests(Server& main, std::shared_ptr<metrics::Metrics> metrics) {
    main.onRequest = [metrics = std::move(metrics)](const RequestRecord& record) {
        metrics::countRequest(*metrics, record.route, record.status, record.latency);
    };
}

Server createAdminServer(const Server& main, const std::shared_ptr<metrics::Metrics>& metrics,
                         const TokenKeeper& keeper, const AuditLog* audit) {
    Server admin = createSideServer(main);
    admin.accessLog = false;
    admin.slashRedirect = false;
    // Probes may ask with HEAD: the frame answers it as GET, without the body.
    for (const std::string_view method : {"GET", "HEAD"}) {
        addRoute(admin, method, "/healthz", healthz, "healthz");
        // Not owned: the service's keeper outlives its servers.
        addRoute(
            admin, method, "/readyz",
            [&keeper](Context& context) { return readyz(keeper, context); }, "readyz");
    }
    addRoute(
        admin, "GET", "/metrics",
        [metrics, &keeper, audit](Context& context) {
            return scrapeMetrics(metrics, keeper, audit, context);
        },
        "metrics");
    return admin;
}

AdminListener startAdmin(const ServiceSettings& settings, Server& main,
                         const std::shared_ptr<metrics::Metrics>& metrics,
                         const TokenKeeper& keeper, const AuditLog* audit) {
    AdminListener admin;
    if (!settings.adminAddress || !metrics) {
        return admin;
    }
    countRequests(main, metrics);
    admin.server = std::make_unique<Server>(createAdminServer(main, metrics, keeper, audit));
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

std::vector<SideListener> sidesOf(const AdminListener& admin) {
    if (!admin.server) {
        return {};
    }
    return {SideListener{admin.server.get(), admin.listener.get()}};
}

}  // namespace murla
