// Murla: holds one OAuth access token and hands it to local HTTP clients.
// The process entry is the start sequence, in order.

#include <cstdlib>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "server/server.h"
#include "service/endpoints.h"
#include "service/service.h"
#include "startup/startup.h"
#include "token/renewal.h"
#include "token/token.h"

namespace {

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

murla::RenewalSettings renewalSettings() {
    std::vector<std::string> problems;
    const murla::RenewalSettings settings =
        murla::parseRenewalSettings(environmentValue("MURLA_REFRESH_BEFORE"),
                                    environmentValue("MURLA_SHARED_RENEWAL"), problems);
    for (const std::string& problem : problems)
        murla::logging::warning(problem);
    return settings;
}

}  // namespace

int main() {
    using namespace murla;

    logging::setUp();
    settleRunMode();
    endOnTerminationAsInit();
    const ServiceSettings settings = readServiceSettings();
    // Metrics exist only to be served by the admin listener; they count from the start.
    const auto metrics = settings.adminAddress ? makeServiceMetrics() : nullptr;

    removeLeftoverTempFiles();
    loadToken();
    clientId = environmentValue("CLIENT_ID");
    const ClientSecret secret = readClientSecret();
    clientSecret = secret.value;
    if (clientId.empty() || clientSecret.empty()) {
        const std::string reason = secret.problem.empty() ? "" : ": " + secret.problem;
        logging::fatalExit(configExitStatus(),
                           "Please set environment variable CLIENT_ID and CLIENT_SECRET" + reason);
    }
    const RenewalSettings renewals = renewalSettings();
    if (shouldFetchToken()) {
        notifyStatus("fetching a token");
        fetchToken();
    }
    configureRenewals(renewals);
    notifyStatus(tokenStatusNote());
    logging::info("Murla is ready to go!");

    Server server = createServer();
    addRoute(server, "GET", "/", landing, "landing");
    addRoute(server, "GET", "/api/token", guardedBy(settings.requiredHeader, fetchTokenHandler),
             "fetchTokenHandler");
    const AdminListener admin = startAdmin(settings, server, metrics);
    // A service that can no longer serve must not look like one that ended well.
    logging::fatal("HTTP server stopped: " + run(server, sidesOf(admin)));
}
