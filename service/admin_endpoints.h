#pragma once
// The opt-in admin listener: health, readiness, metrics and, opt-in, forced renewals.

#include <memory>
#include <vector>

#include "audit/audit_log.h"
#include "metrics/metrics.h"
#include "server/http/server.h"
#include "server/net/listener.h"
#include "server/serving/serve.h"
#include "service/credentials.h"
#include "service/settings.h"

namespace murla {

// The service's metrics, for its routes (those of `credentials`' token endpoints) and,
// with named credentials, labelled by credential; `gated`: some credential's token
// stands behind rules or a header guard, whose denials are counted.
std::shared_ptr<metrics::Metrics> makeServiceMetrics(const Credentials& credentials,
                                                     const ServiceSettings& settings,
                                                     bool gated = false);

// Adds an observer to each keeper, so it comes before loadToken: renewals and write
// failures count from then, under the keeper's index.
void countTokenEvents(Credentials& credentials, const std::shared_ptr<metrics::Metrics>& metrics);

// Counts every request that `main` answers.
void countRequests(Server& main, std::shared_ptr<metrics::Metrics> metrics);

// The admin server: GET /healthz, /readyz and /metrics, no access log, no redirects,
// 404 for everything else, on the credentials' held tokens (the keepers must outlive the
// server) and the audit trail's failures, if there is a trail. With named credentials also
// /readyz/<name> ("default" for the default one); with the renew endpoint, POST /renew and
// /renew/<name>. Its output streams are `main`'s.
Server createAdminServer(const Server& main, const std::shared_ptr<metrics::Metrics>& metrics,
                         Credentials& credentials, const ServiceSettings& settings,
                         const AuditLog* audit = nullptr);

struct AdminListener {
    std::unique_ptr<Server> server;  // none: no admin listener
    std::unique_ptr<Listener> listener;
};

// With an admin address: counts `main`'s requests into `metrics`, makes the admin server
// on the keeper and listens at the address, a failure to listen being a fatal line.
// Without one: nothing, and an empty result.
AdminListener startAdmin(const ServiceSettings& settings, Server& main,
                         const std::shared_ptr<metrics::Metrics>& metrics, Credentials& credentials,
                         const AuditLog* audit = nullptr);

// What serveConfigured serves beside the main listener: the admin listener, if any.
std::vector<SideListener> sidesOf(const AdminListener& admin);

}  // namespace murla
