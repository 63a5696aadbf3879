#pragma once
// The token endpoints' routes, each behind its credential's gate.

#include <memory>
#include <string>
#include <vector>

#include "metrics/metrics.h"
#include "server/http/server.h"
#include "service/credentials.h"
#include "service/settings.h"

namespace murla {

struct TokenAccess;    // token_access.h
struct ChangeChannel;  // wait_for_change.h

// Every credential's token endpoint, GET /api/token or /api/token/<name>, and with the
// renew endpoint its POST .../renew: the paths, in the order registered.
std::vector<std::string> tokenRoutes(const Credentials& credentials, bool renewEndpoint);

// Registers them on `server`, each behind its credential's gate (`gates`, one per
// keeper in their order, which must outlive the server: the rules, the header guard,
// the audit trail); the reports count into `metrics` when there are metrics. With
// `channels` (one per keeper, MURLA_WAIT_FOR_CHANGE) GET answers with tags and waits.
void addTokenRoutes(Server& server, Credentials& credentials, const ServiceSettings& settings,
                    const std::shared_ptr<metrics::Metrics>& metrics,
                    const std::vector<TokenAccess>& gates,
                    const std::vector<std::unique_ptr<ChangeChannel>>* channels = nullptr);

}  // namespace murla
