// Murla: holds one OAuth access token and hands it to local HTTP clients.
// The process entry is the start sequence, in order.

#include <string>
#include <vector>

#include "logging/logging.h"
#include "server/server.h"
#include "server/service_manager.h"
#include "service/endpoints.h"
#include "service/service.h"
#include "startup/settings.h"
#include "startup/startup.h"
#include "token/renewal.h"
#include "token/token.h"
#include "token/token_keeper.h"

namespace {

murla::RenewalSettings renewalSettings(const murla::Settings& settings) {
    std::vector<std::string> problems;
    const murla::RenewalSettings renewals =
        murla::parseRenewalSettings(settings.refreshBefore, settings.sharedRenewal, problems);
    for (const std::string& problem : problems)
        murla::logging::warning(problem);
    return renewals;
}

}  // namespace

int main() {
    using namespace murla;

    const Settings settings = readSettings();
    logging::setUp(settings.journalStream);
    settleRunMode(settings.mode);
    settleServiceManager(settings.notifySocket);
    settleWatchdog(settings.watchdogUsec, settings.watchdogPid);
    endOnTerminationAsInit();
    takeTerminationSignals(settings.frame.stopTimeout);
    const ServiceSettings service =
        readServiceSettings(settings.adminAddress, settings.requireHeader);
    // The one keeper of the token, for as long as the process runs.
    TokenKeeper keeper{.clientId = settings.clientId, .fetch = settings.fetch};
    // Metrics exist only to be served by the admin listener; they count from the start.
    const auto metrics = service.adminAddress ? makeServiceMetrics() : nullptr;
    if (metrics) countTokenEvents(keeper, metrics);

    removeLeftoverTempFiles();
    loadToken(keeper);
    const Result<std::string> secret = readClientSecret(settings.secret);
    if (secret) keeper.clientSecret = secret.value();
    if (keeper.clientId.empty() || keeper.clientSecret.empty()) {
        const std::string reason = secret ? "" : ": " + secret.failure().text;
        logging::fatalExit(configExitStatus(settings.configExitStatus),
                           "Please set environment variable CLIENT_ID and CLIENT_SECRET" + reason);
    }
    const RenewalSettings renewals = renewalSettings(settings);
    if (shouldFetchToken(keeper)) {
        notifyStatus("fetching a token");
        fetchToken(keeper);
    }
    configureRenewals(keeper, renewals);
    notifyStatus(tokenStatusNote(keeper));
    logging::info("Murla is ready to go!");

    Server server = createServer({}, settings.frame);
    addRoute(server, "GET", "/", landing, "landing");
    addRoute(server, "GET", "/api/token",
             guardedBy(service.requiredHeader, fetchTokenHandlerOf(keeper)), "fetchTokenHandler");
    const AdminListener admin = startAdmin(service, server, metrics, keeper);
    const std::string failure = run(server, sidesOf(admin));
    if (const StopOutcome stop = stopOutcome(); stop.stopped) endAfterStop(stop.cut);
    // A service that can no longer serve must not look like one that ended well.
    logging::fatal("HTTP server stopped: " + failure);
}
