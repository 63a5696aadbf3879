#pragma once
// The application around the two endpoints: the opt-in admin listener (health,
// readiness, metrics) and the opt-in header guard of the token endpoint, with the
// settings that turn them on.

#include <chrono>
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
#include "service/credentials.h"
#include "text/result.h"
#include "token/token.h"

namespace murla {

struct TokenAccess;  // token_access.h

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
    // MURLA_RENEW_ENDPOINT=1: clients may report a token the provider refused, and the
    // operator may force a renewal on the admin port.
    bool renewEndpoint = false;
    // MURLA_RENEW_MIN_INTERVAL: the least time between two renewals caused by reports,
    // per credential; 0 is no bound.
    std::chrono::seconds renewMinInterval{60};
    std::optional<AccessRules> accessRules{};  // MURLA_ALLOWED_USERS, MURLA_ALLOWED_GROUPS
    std::string auditLog{};                    // MURLA_AUDIT_LOG: a path, "-", or "" for none
    // Some credential has a sink (MURLA_SINK, MURLA_CREDENTIAL_<NAME>_SINK): the metrics
    // count its failures.
    bool sinks = false;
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

// The keeper's readiness now.
Readiness readinessOf(const TokenKeeper& keeper, Instant at);

// Ready while every credential is. A broker without named credentials says what its one
// keeper's readiness says; with them, the reason names each one that is not ready
// ("ocr: no token held; speech: token expired at ..."), or is "ok".
Readiness readinessOf(const Credentials& credentials, Instant at);

// What the keeper's last renewal left behind: its cause when it failed, "" when it
// succeeded.
void noteRenewalOutcome(TokenKeeper& keeper, std::string_view failureCause);
std::string lastRenewalFailure(const TokenKeeper& keeper);

// A failure's text as readiness shows it: one line, bounded, without the keeper's secret.
std::string oneLineCause(const TokenKeeper& keeper, std::string_view cause);

// ---- Token routes -----------------------------------------------------------------------

// Every credential's token endpoint, GET /api/token or /api/token/<name>, and with the
// renew endpoint its POST .../renew: the paths, in the order registered.
std::vector<std::string> tokenRoutes(const Credentials& credentials, bool renewEndpoint);

// Registers them on `server`, each behind its credential's gate (`gates`, one per
// keeper in their order, which must outlive the server: the rules, the header guard,
// the audit trail); the reports count into `metrics` when there are metrics.
void addTokenRoutes(Server& server, Credentials& credentials, const ServiceSettings& settings,
                    const std::shared_ptr<metrics::Metrics>& metrics,
                    const std::vector<TokenAccess>& gates);

// ---- Admin listener ------------------------------------------------------------------------

// The service's metrics, for its routes (those of `credentials`' token endpoints) and,
// with named credentials, labelled by credential.
std::shared_ptr<metrics::Metrics> makeServiceMetrics(const Credentials& credentials,
                                                     const ServiceSettings& settings);

// Sets each keeper's observer, so it comes before loadToken: renewals, their failures for
// readiness, and write failures count from then, under the keeper's index.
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

// What `run` serves beside the main listener: the admin listener, if any.
std::vector<SideListener> sidesOf(const AdminListener& admin);

}  // namespace murla
