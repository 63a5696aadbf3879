// The credentials as the service names them.

#include "service/credentials.h"

#include <string>

#include "service/endpoints.h"
#include "service_manager/service_manager.h"
#include "token/renewal.h"

namespace murla {
namespace {

// A status line is a glance, not a report: the admin port's readiness has the rest.
constexpr std::size_t kStatusLimit = 256;

}  // namespace

std::string labelOf(const TokenKeeper& keeper) {
    return keeper.name.empty() ? "default" : keeper.name;
}

std::string tokenRouteOf(const TokenKeeper& keeper) {
    return keeper.name.empty() ? "/api/token" : "/api/token/" + keeper.name;
}

std::string tokenStatusNote(const Credentials& credentials) {
    if (!credentials.named) return tokenStatusNote(*credentials.keepers.front());
    std::string note;
    for (std::size_t i = 0; i < credentials.keepers.size(); ++i) {
        const TokenKeeper& keeper = *credentials.keepers[i];
        std::string entry = labelOf(keeper) + ": " + tokenStatusNote(keeper);
        const std::size_t left = credentials.keepers.size() - i - 1;
        // Room is kept for the tail that says how many are left out.
        const std::size_t tail = left == 0 ? 0 : 32;
        if (i > 0 && note.size() + 2 + entry.size() + tail > kStatusLimit) {
            note += "; and " + std::to_string(left + 1) + " more";
            break;
        }
        if (i > 0) note += "; ";
        note += entry;
    }
    return note;
}

void followRenewalsInStatus(Credentials& credentials) {
    if (!hasServiceManager()) return;
    for (const std::unique_ptr<TokenKeeper>& keeper : credentials.keepers) {
        addObserver(*keeper, {.fetchEnded = [&credentials](const FetchOutcome& outcome) {
            if (outcome.cause != FetchCause::Start) notifyStatus(tokenStatusNote(credentials));
        }});
    }
}

}  // namespace murla
