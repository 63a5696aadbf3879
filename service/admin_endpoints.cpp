// The admin listener's routes. They answer plain text, are never logged, and look only
// at what the service already keeps: the held token, the last renewal's outcome and
// the metrics.

#include <memory>
#include <string>

#include "logging/logging.h"
#include "service/service.h"
#include "token/renewal.h"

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

Task readyz(Context& context) {
    const std::shared_ptr<const Token> held = token.load();
    const Readiness state = readiness(held.get(), now(), lastRenewalFailure());
    answerText(context, state.ready ? 200 : 503, kTextType, state.reason + "\n");
    co_return;
}

Task scrapeMetrics(std::shared_ptr<metrics::Metrics> metrics, Context& context) {
    metrics::setRenewalsInFlight(*metrics, static_cast<std::int64_t>(renewalsInFlight()));
    metrics::ScrapeFigures figures;
    if (const std::shared_ptr<const Token> held = token.load()) {
        figures.tokenExpiry = held->ExpiresTime.unixSeconds;
    }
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

}  // namespace

std::shared_ptr<metrics::Metrics> makeServiceMetrics() {
    auto made = metrics::makeMetrics({"/", "/api/token"}, MURLA_VERSION);
    TokenObserver observer;
    observer.fetchEnded = [counted = made](const FetchOutcome& outcome) {
        metrics::countRenewal(*counted, renewalResult(outcome.result), outcome.duration);
        noteRenewalOutcome(outcome.result == FetchResult::Ok ? std::string_view{}
                           : outcome.failure.empty()         ? std::string_view("unknown cause")
                                                             : std::string_view(outcome.failure));
    };
    observer.writeFailed = [counted = made] { metrics::countTokenWriteFailure(*counted); };
    setTokenObserver(std::move(observer));
    return made;
}

void countRequests(Server& main, std::shared_ptr<metrics::Metrics> metrics) {
    main.onRequest = [metrics = std::move(metrics)](const RequestRecord& record) {
        metrics::countRequest(*metrics, record.route, record.status, record.latency);
    };
}

Server createAdminServer(const Server& main, const std::shared_ptr<metrics::Metrics>& metrics) {
    Server admin = createSideServer(main);
    admin.accessLog = false;
    admin.slashRedirect = false;
    addRoute(admin, "GET", "/healthz", healthz, "healthz");
    addRoute(admin, "GET", "/readyz", readyz, "readyz");
    addRoute(
        admin, "GET", "/metrics",
        [metrics](Context& context) { return scrapeMetrics(metrics, context); }, "metrics");
    return admin;
}

AdminListener startAdmin(const ServiceSettings& settings, Server& main,
                         const std::shared_ptr<metrics::Metrics>& metrics) {
    AdminListener admin;
    if (!settings.adminAddress || !metrics) {
        return admin;
    }
    countRequests(main, metrics);
    admin.server = std::make_unique<Server>(createAdminServer(main, metrics));
    admin.listener = std::make_unique<Listener>(listen(*settings.adminAddress));
    if (!admin.listener->state) {
        logging::fatal("Admin listener: " + admin.listener->failure);
    }
    // The bound port, which port 0 leaves to the system.
    const std::string& address = *settings.adminAddress;
    logging::info("Admin endpoints on http://" + address.substr(0, address.rfind(':') + 1) +
                  std::to_string(admin.listener->port));
    return admin;
}

std::vector<SideListener> sidesOf(const AdminListener& admin) {
    if (!admin.server) {
        return {};
    }
    return {SideListener{admin.server.get(), admin.listener.get()}};
}

}  // namespace murla
