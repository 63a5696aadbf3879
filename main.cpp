// Murla: holds one OAuth access token and hands it to local HTTP clients.
// The process entry is the start sequence, in order.

#include <string>
#include <vector>

#include "logging/logging.h"
#include "server/http/run_mode.h"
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

namespace {

murla::RenewalSettings renewalSettings(const murla::Settings& settings) {
    std::vector<std::string> problems;
    const murla::RenewalSettings renewals =
        murla::parseRenewalSettings(settings.refreshBefore, settings.sharedRenewal, problems);
    for (const std::string& problem : problems)
        murla::logging::warning(problem);
    return renewals;
}

// The frame reads its settings when it is made, after the ready line; what it will
// ignore is told before, with the other settings' warnings.
void warnOfFrameSettings(const murla::FrameSettings& frame) {
    for (const std::string& problem : murla::frameSettingProblems(frame))
        murla::logging::warning(problem);
}

}  // namespace

int main() {
    using namespace murla;

    openMissingStandardStreams();
    const Settings settings = readSettings();
    // A setting that cannot be read ends the start with this status, so that a service
    // manager stops retrying what no retry can mend.
    const int unreadable = settingsErrorStatus(settings.configExitStatus);
    logging::setUp(settings.journalStream);
    settleRunMode(settings.mode, settingsErrorStatus(settings.configExitStatus, 2));
    settleServiceManager(settings.notifySocket);
    settleWatchdog(settings.watchdogUsec, settings.watchdogPid);
    endOnTerminationAsInit();
    takeTerminationSignals(settings.frame.stopTimeout);
    const ServiceSettings service =
        readServiceSettings(settings.adminAddress, settings.requireHeader, unreadable);
    const AuditLogPointer audit = openAuditTrail(settings.auditLog, unreadable);
    const TokenAccess access = readTokenAccess(settings.allowedUsers, settings.allowedGroups,
                                               service.requiredHeader, audit.get(), unreadable);
    // The one keeper of the token, for as long as the process runs.
    TokenKeeper keeper{.clientId = settings.clientId, .fetch = settings.fetch};
    // Metrics exist only to be served by the admin listener; they count from the start.
    const auto metrics = service.adminAddress ? makeServiceMetrics() : nullptr;
    if (metrics) countTokenEvents(keeper, metrics);
    followBackgroundInStatus(keeper);
    auditRenewals(keeper, access);

    removeLeftoverTempFiles();
    loadToken(keeper);
    const Result<std::string> secret = readClientSecret(settings.secret);
    if (secret) keeper.clientSecret = secret.value();
    if (keeper.clientId.empty() || keeper.clientSecret.empty()) {
        const std::string reason = secret ? "" : ": " + secret.failure().text;
        logging::fatalExit(unreadable,
                           "Please set environment variable CLIENT_ID and CLIENT_SECRET" + reason);
    }
    const RenewalSettings renewals = renewalSettings(settings);
    warnOfFrameSettings(settings.frame);
    if (shouldFetchToken(keeper)) {
        notifyStatus("fetching a token");
        fetchToken(keeper);
    }
    configureRenewals(keeper, renewals);
    notifyStatus(tokenStatusNote(keeper));
    logging::info("Murla is ready to go!");

    Server server = createServer({}, settings.frame);
    // The rules judge the peer, and the trail names it, by who it is.
    server.peerIdentity = access.rules || audit;
    addRoute(server, "GET", "/", landing, "landing");
    addRoute(server, "GET", "/api/token", gatedBy(access, fetchTokenHandlerOf(keeper, &access)),
             "fetchTokenHandler");
    const AdminListener admin = startAdmin(service, server, metrics, keeper, audit.get());
    const ServingEnd end = run(server, sidesOf(admin));
    // The process ends without destructors: the trail's last lines are written first.
    if (audit) flush(*audit);
    if (const StopOutcome stop = stopOutcome(); stop.stopped) endAfterStop(stop.cut);
    // A service that can no longer serve must not look like one that ended well.
    logging::fatalExit(end.addressUnreadable ? unreadable : 1,
                       "HTTP server stopped: " + end.failure);
}
