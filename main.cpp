// Murla: holds one OAuth access token and hands it to local HTTP clients.
// The process entry is the start sequence, in order.

#include <string>

#include "logging/logging.h"
#include "logging/run_mode.h"
#include "server/http/server.h"
#include "server/serving/drain.h"
#include "server/serving/serve.h"
#include "service/endpoints.h"
#include "service/service.h"
#include "service/token_access.h"
#include "service_manager/service_manager.h"
#include "startup/settings.h"
#include "startup/startup.h"
#include "token/renewal.h"
#include "token/token.h"
#include "token/token_keeper.h"

int main() {
    using namespace murla;

    openMissingStandardStreams();
    const Settings settings = readSettings();
    logging::setUp(settings.process.journalStream);
    // A setting that cannot be read ends the start with its status, so that a service
    // manager stops retrying what no retry can mend.
    endOnFatalSetting(settings.problems);
    const int unreadable = settings.process.unreadableStatus;
    setRunMode(settings.process.mode);
    settleServiceManager(settings.serviceManager);
    endOnTerminationAsInit();
    takeTerminationSignals(settings.frame.stopTimeout.has_value());
    const AuditLogPointer audit = openAuditTrail(settings.service.auditLog, unreadable);
    const TokenAccess access = tokenAccessOf(settings.service, audit.get());
    // The one keeper of the token, for as long as the process runs.
    TokenKeeper keeper{.clientId = settings.process.clientId, .fetch = settings.fetch};
    // Metrics exist only to be served by the admin listener; they count from the start.
    const auto metrics = settings.service.adminAddress ? makeServiceMetrics() : nullptr;
    if (metrics) countTokenEvents(keeper, metrics);
    followBackgroundInStatus(keeper);
    auditRenewals(keeper, access);

    removeLeftoverTempFiles();
    loadToken(keeper);
    const Result<std::string> secret = readClientSecret(settings.process.secret);
    if (secret) keeper.clientSecret = secret.value();
    if (keeper.clientId.empty() || keeper.clientSecret.empty()) {
        const std::string reason = secret ? "" : ": " + secret.failure().text;
        logging::fatalExit(unreadable,
                           "Please set environment variable CLIENT_ID and CLIENT_SECRET" + reason);
    }
    warnOfSettings(settings.problems);
    if (shouldFetchToken(keeper)) {
        notifyStatus("fetching a token");
        fetchToken(keeper);
    }
    configureRenewals(keeper, settings.renewals);
    notifyStatus(tokenStatusNote(keeper));
    logging::info("Murla is ready to go!");

    Server server = createServer({}, settings.frame);
    // The rules judge the peer, and the trail names it, by who it is.
    server.peerIdentity = access.rules || audit;
    addRoute(server, "GET", "/", landing, "landing");
    addRoute(server, "GET", "/api/token", gatedBy(access, fetchTokenHandlerOf(keeper, &access)),
             "fetchTokenHandler");
    const AdminListener admin = startAdmin(settings.service, server, metrics, keeper, audit.get());
    const ServingEnd end = run(server, sidesOf(admin));
    // The process ends without destructors: the trail's last lines are written first.
    if (audit) flush(*audit);
    if (const StopOutcome stop = stopOutcome(); stop.stopped) endAfterStop(stop.cut);
    // A service that can no longer serve must not look like one that ended well.
    logging::fatalExit(end.addressUnreadable ? unreadable : 1,
                       "HTTP server stopped: " + end.failure);
}
