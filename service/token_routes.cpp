// The token endpoints of every credential, each on its own keeper: a named credential's
// routes are the default one's under its name, and a name no credential has is the
// HTTP layer's ordinary 404.

#include "service/token_routes.h"

#include <memory>
#include <string>
#include <vector>

#include "server/http/router.h"
#include "service/endpoints.h"
#include "service/settings.h"
#include "service/token_access.h"
#include "service/token_report.h"
#include "service/wait_for_change.h"

namespace murla {
namespace {

// Built on tokenRouteOf so that the listed and the registered path can't drift apart: /api/token
// gives /api/token/renew.
std::string renewRouteOf(const TokenKeeper& keeper) {
    return tokenRouteOf(keeper) + "/renew";
}

}  // namespace

// Mirrors the loop of addTokenRoutes, GET before POST for each keeper, so a route added there has
// to be added here too. The default keeper followed by one named a gives, with renewal on,
// /api/token, /api/token/renew, /api/token/a, /api/token/a/renew.
std::vector<std::string> tokenRoutes(const Credentials& credentials, bool renewEndpoint) {
    std::vector<std::string> routes;
    for (const std::unique_ptr<TokenKeeper>& keeper : credentials.keepers) {
        routes.push_back(tokenRouteOf(*keeper));
        if (renewEndpoint) routes.push_back(renewRouteOf(*keeper));
    }
    return routes;
}

void addTokenRoutes(Server& server, Credentials& credentials, const ServiceSettings& settings,
                    const std::shared_ptr<metrics::Metrics>& metrics,
                    const std::vector<TokenAccess>& gates,
                    const std::vector<std::unique_ptr<ChangeChannel>>* channels) {
    // One index ties together the keeper, its gate, its channel and its metrics. Neither `gates`
    // nor `channels` is checked for length, so each needs an entry for every keeper.
    for (std::size_t index = 0; index < credentials.keepers.size(); ++index) {
        TokenKeeper& keeper = *credentials.keepers[index];
        // A reference into the vector, whose address the handlers below keep: `gates` must not be
        // resized once routes exist.
        const TokenAccess& gate = gates[index];
        DenialCounter denied;
        if (metrics) {
            // `index` is captured by value, as the callback runs long after the loop has moved on.
            denied = [metrics, index](metrics::Denial reason) {
                metrics::countDenial(*metrics, reason, index);
            };
        }
        // The waiting handler isn't given the gate here, because its channel already points to
        // one, set in followChanges. Both must therefore come from the same `gates`.
        Handler handler = channels != nullptr ? waitingTokenHandlerOf(*(*channels)[index])
                                              : fetchTokenHandlerOf(keeper, &gate);
        // `denied` is copied, not moved, since the POST route below needs it again.
        addRoute(server, "GET", tokenRouteOf(keeper), gatedBy(gate, std::move(handler), denied),
                 "fetchTokenHandler");
        // Only a named credential's lines name it, as its log lines do.
        if (!keeper.name.empty()) {
            nameRouteCredential(server, "GET", tokenRouteOf(keeper), keeper.name);
        }
        if (!settings.renewEndpoint) continue;
        RenewEndpoint endpoint{.minInterval = settings.renewMinInterval, .access = &gate};
        if (metrics) {
            // Counts only reports that passed the gate; a denied one goes to `denied` instead.
            endpoint.counted = [metrics, index](metrics::TokenReportOutcome outcome) {
                metrics::countTokenReport(*metrics, outcome, index);
            };
        }
        addRoute(server, "POST", renewRouteOf(keeper),
                 gatedBy(gate, tokenReportHandlerOf(keeper, std::move(endpoint)), denied),
                 "tokenReportHandler", kReportBodyLimit);
        if (!keeper.name.empty()) {
            nameRouteCredential(server, "POST", renewRouteOf(keeper), keeper.name);
        }
    }
}

}  // namespace murla
