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
    endOnTerminationAsInit();
    const ServiceSettings service =
        readServiceSettings(settings.adminAddress, settings.requireHeader);
    // Metrics exist only to be served by the admin listener; they count from the start.
    const auto metrics = service.adminAddress ? makeServiceMetrics() : nullptr;

    removeLeftoverTempFiles();
    loadToken();
    clientId = settings.clientId;
    const ClientSecret secret = readClientSecret(settings.secret);
    clientSecret = secret.value;
    if (clientId.empty() || clientSecret.empty()) {
        const std::string reason = secret.problem.empty() ? "" : ": " + secret.problem;
        logging::fatalExit(configExitStatus(settings.configExitStatus),
                           "Please set environment variable CLIENT_ID and CLIENT_SECRET" + reason);
    }
    configureFetch(settings.fetch);
    const RenewalSettings renewals = renewalSettings(settings);
    if (shouldFetchToken()) {
        notifyStatus("fetching a token");
        fetchToken();
    }
    configureRenewals(renewals);
    notifyStatus(tokenStatusNote());
    logging::info("Murla is ready to go!");

    Server server = createServer({}, settings.frame);
    addRoute(server, "GET", "/", landing, "landing");
    addRoute(server, "GET", "/api/token", guardedBy(service.requiredHeader, fetchTokenHandler),
             "fetchTokenHandler");
    const AdminListener admin = startAdmin(service, server, metrics);
    // A service that can no longer serve must not look like one that ended well.
    logging::fatal("HTTP server stopped: " + run(server, sidesOf(admin)));
}
