#pragma once
// The application around the two endpoints: the opt-in admin listener (health,
// readiness, metrics) and the opt-in header guard of the token endpoint, with the
// settings that turn them on.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_log.h"
#include "metrics/metrics.h"
#include "server/http/handler.h"
#include "server/http/server.h"
#include "server/net/listen.h"
#include "server/net/listener.h"
#include "server/serving/serve.h"
#include "service/access_rules.h"
#include "text/result.h"
#include "token/token.h"

namespace murla {

// ---- Settings -------------------------------------------------------------------------

// MURLA_REQUIRE_HEADER: a header name and the exact value a request must carry.
struct RequiredHeader {
    std::string name;
    std::string value;
};

// "Name: value": an HTTP header name, a colon, then the value with the blanks and tabs
// around it dropped. The value must not be empty and holds no control character.
std::optional<RequiredHeader> parseRequiredHeader(std::string_view text);

// MURLA_ADMIN_ADDRESS: "host:port" with localhost, an IPv4 address or a bracketed IPv6
// address, and a decimal port 0 to 65535; the failure says why it is not. Never every
// interface: the admin port is for the operators.
Result<ListenAddress> parseAdminAddress(std::string_view text);

// The application's settings, read once at start; none is off.
struct ServiceSettings {
    std::optional<ListenAddress> adminAddress{};     // MURLA_ADMIN_ADDRESS
    std::optional<RequiredHeader> requiredHeader{};  // MURLA_REQUIRE_HEADER
    std::optional<AccessRules> accessRules{};        // MURLA_ALLOWED_USERS, MURLA_ALLOWED_GROUPS
    std::string auditLog{};                          // MURLA_AUDIT_LOG: a path, "-", or "" for none
};

// ---- Header guard -------------------------------------------------------------------------

// The request carries the header with exactly the agreed value.
bool carriesRequiredHeader(const Context& context, const RequiredHeader& required);
// The 403's message for a request that does not: it names the header, never the value.
std::string requiredHeaderRefusal(const RequiredHeader& required);

// The gate that answers such a request 403 is gatedBy (token_access.h).

// ---- Readiness ------------------------------------------------------------------------------

struct Readiness {
    bool ready = false;
    std::string reason;  // one line, without its line feed
};

// Ready while a token is held whose expiry is not before `at`. Otherwise the reason
// names the state (no token held; token expired at <RFC 3339>) and, when the last
// renewal failed, its cause.
Readiness readiness(const Token* held, Instant at, std::string_view lastFailure);

// What the keeper's last renewal left behind: its cause when it failed, "" when it
// succeeded.
void noteRenewalOutcome(TokenKeeper& keeper, std::string_view failureCause);
std::string lastRenewalFailure(const TokenKeeper& keeper);

// A failure's text as readiness shows it: one line, bounded, without the keeper's secret.
std::string oneLineCause(const TokenKeeper& keeper, std::string_view cause);

// ---- Admin listener ------------------------------------------------------------------------

// The service's metrics, for its two routes.
std::shared_ptr<metrics::Metrics> makeServiceMetrics();

// Sets the keeper's observer, so it comes before loadToken: renewals, their failures for
// readiness, and write failures count from then.
void countTokenEvents(TokenKeeper& keeper, std::shared_ptr<metrics::Metrics> metrics);

// Counts every request that `main` answers.
void countRequests(Server& main, std::shared_ptr<metrics::Metrics> metrics);

// The admin server: GET /healthz, /readyz and /metrics, no access log, no redirects,
// 404 for everything else, on the keeper's held token and the audit trail's failures,
// if there is a trail (both must outlive the server). Its output streams are `main`'s.
Server createAdminServer(const Server& main, const std::shared_ptr<metrics::Metrics>& metrics,
                         const TokenKeeper& keeper, const AuditLog* audit = nullptr);

struct AdminListener {
    std::unique_ptr<Server> server;  // none: no admin listener
    std::unique_ptr<Listener> listener;
};

// With an admin address: counts `main`'s requests into `metrics`, makes the admin server
// on the keeper and listens at the address, a failure to listen being a fatal line.
// Without one: nothing, and an empty result.
AdminListener startAdmin(const ServiceSettings& settings, Server& main,
                         const std::shared_ptr<metrics::Metrics>& metrics,
                         const TokenKeeper& keeper, const AuditLog* audit = nullptr);

// What `run` serves beside the main listener: the admin listener, if any.
std::vector<SideListener> sidesOf(const AdminListener& admin);

}  // namespace murla
