// Murla: holds OAuth access tokens and hands them to local HTTP clients.
// The process entry is the start sequence, in order.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "logging/run_mode.h"
#include "logging/standard_logger.h"
#include "server/http/router.h"
#include "server/http/server.h"
#include "server/serving/drain.h"
#include "server/serving/serve.h"
#include "service/admin_endpoints.h"
#include "service/credentials.h"
#include "service/endpoints.h"
#include "service/readiness.h"
#include "service/sinks.h"
#include "service/token_access.h"
#include "service/token_routes.h"
#include "service/wait_for_change.h"
#include "service_manager/service_manager.h"
#include "startup/client_secret.h"
#include "startup/process_exit.h"
#include "startup/settings.h"
#include "startup/standard_streams.h"
#include "startup/start_checks.h"
#include "startup/stop_signals.h"
#include "text/result.h"
#include "token/renewal.h"
#include "token/token_file.h"
#include "token/token_keeper.h"

namespace {

// One gate per keeper, in their order: a named credential's own rules, when it has
// them, in place of the service's. Made once: the routes keep pointers into it.
std::vector<murla::TokenAccess> tokenGates(const murla::Credentials& credentials,
                                           const murla::Settings& settings,
                                           murla::AuditLog* audit) {
    std::vector<murla::TokenAccess> gates;
    for (const std::unique_ptr<murla::TokenKeeper>& keeper : credentials.keepers) {
        murla::TokenAccess gate = murla::tokenAccessOf(*keeper, settings.service, audit);
        const murla::CredentialSettings* named = murla::namedSettingsOf(*keeper, settings);
        if (named && named->accessRules) gate.rules = named->accessRules;
        gates.push_back(std::move(gate));
    }
    return gates;
}

// Each keeper's sink settings, in the keepers' order: a named credential's own, the
// default one's for the default credential.
std::vector<std::optional<murla::SinkSettings>> sinksOf(const murla::Credentials& credentials,
                                                        const murla::Settings& settings) {
    std::vector<std::optional<murla::SinkSettings>> sinks;
    for (const std::unique_ptr<murla::TokenKeeper>& keeper : credentials.keepers) {
        const murla::CredentialSettings* named = murla::namedSettingsOf(*keeper, settings);
        sinks.push_back(named ? named->sink : settings.process.sink);
    }
    if (settings.process.sink &&
        (credentials.keepers.empty() || !credentials.keepers.front()->name.empty())) {
        murla::logging::warning("MURLA_SINK is set without a default credential; it is ignored");
    }
    return sinks;
}

// The credentials that hold no usable token are fetched side by side: the start waits
// for each one's first attempt, never for one after another.
void fetchAtStart(murla::Credentials& credentials) {
    std::vector<murla::TokenKeeper*> due;
    for (const std::unique_ptr<murla::TokenKeeper>& keeper : credentials.keepers) {
        if (murla::shouldFetchToken(*keeper)) due.push_back(keeper.get());
    }
    if (due.empty()) return;
    murla::notifyStatus(due.size() == 1 ? "fetching a token"
                                        : "fetching " + std::to_string(due.size()) + " tokens");
    if (due.size() == 1) {
        murla::fetchToken(*due.front());
    } else {
        murla::fetchTokens(due);
    }
}

}  // namespace

int main() {
    using namespace murla;

    openMissingStandardStreams();
    const Settings settings = readSettings();
    logging::setUp(settings.process.journalStream, settings.process.logFormat);
    // A setting that cannot be read ends the start with its status, so that a service
    // manager stops retrying what no retry can mend.
    endOnFatalSetting(settings.problems);
    const int unreadable = settings.process.unreadableStatus;
    setRunMode(settings.process.mode);
    settleServiceManager(settings.serviceManager);
    endOnTerminationAsInit();
    takeTerminationSignals(settings.serving.stopTimeout.has_value());
    const AuditLogPointer audit = openAuditTrail(settings.service.auditLog, unreadable);
    // The keepers of the tokens, for as long as the process runs.
    Credentials credentials = makeCredentials(settings);
    const std::vector<TokenAccess> gates = tokenGates(credentials, settings, audit.get());
    // Metrics exist only to be served by the admin listener; they count from the start.
    const bool gated = std::any_of(gates.begin(), gates.end(), [](const TokenAccess& gate) {
        return gate.rules.has_value() || gate.requiredHeader.has_value();
    });
    const auto metrics = settings.service.adminAddress
                             ? makeServiceMetrics(credentials, settings.service, gated)
                             : nullptr;
    // Each of these adds observers of its own to the keepers, in any order.
    if (metrics) countTokenEvents(credentials, metrics);
    if (settings.service.adminAddress) keepRenewalFailures(credentials);
    followRenewalsInStatus(credentials);
    for (std::size_t i = 0; i < credentials.keepers.size(); ++i)
        auditRenewals(*credentials.keepers[i], gates[i]);
    // With MURLA_WAIT_FOR_CHANGE each token held wakes the requests that wait for a change.
    const auto channels = settings.service.waitForChange
                              ? followChanges(credentials, gates, settings.service.maxWaiters)
                              : std::vector<std::unique_ptr<ChangeChannel>>{};
    // Written from the first token held on, off every thread that answers or renews.
    const std::vector<SinkPointer> sinks =
        startSinks(credentials, sinksOf(credentials, settings), metrics);

    for (const std::unique_ptr<TokenKeeper>& keeper : credentials.keepers) {
        removeLeftoverTempFiles(*keeper);
        loadToken(*keeper);
        if (const auto problem = takeClientSecret(*keeper, settings)) endOnFatalSetting({*problem});
    }
    warnOfSettings(settings.problems);
    fetchAtStart(credentials);
    for (const std::unique_ptr<TokenKeeper>& keeper : credentials.keepers)
        configureRenewals(*keeper, settings.renewals);
    notifyStatus(tokenStatusNote(credentials));
    logging::info("Murla is ready to go!");

    Server server = createServer({}, settings.http, settings.process.journalStream);
    // The rules judge the peer, and the trail names it, by who it is.
    server.peerIdentity =
        audit || std::any_of(gates.begin(), gates.end(),
                             [](const TokenAccess& gate) { return gate.rules.has_value(); });
    addRoute(server, "GET", "/", landing, "landing");
    // GET /api/token (and POST /api/token/renew) for the default credential, the same
    // under /api/token/<name> for each named one, each behind its gate.
    addTokenRoutes(server, credentials, settings.service, metrics, gates,
                   settings.service.waitForChange ? &channels : nullptr);
    const AdminListener admin =
        startAdmin(settings.service, server, metrics, credentials, audit.get());
    const ServingEnd end = serveConfigured(server, settings.serving, sidesOf(admin));
    // The process ends without destructors: the trail's last lines are written first.
    if (audit) finishAuditTrail(*audit, settings.serving.stopTimeout);
    if (const StopOutcome stop = stopOutcome(); stop.stopped) endAfterStop(stop.cut);
    // A service that can no longer serve must not look like one that ended well.
    logging::fatalExit(end.addressUnreadable ? unreadable : 1,
                       "HTTP server stopped: " + end.failure);
}
