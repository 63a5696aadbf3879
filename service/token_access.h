#pragma once
// What stands before a credential's token: the rules by the peer's user and group, the
// header guard, and the audit trail of what was served and denied.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_log.h"
#include "metrics/metrics.h"
#include "server/http/handler.h"
#include "service/access_rules.h"
#include "service/settings.h"

namespace murla {

struct TokenKeeper;  // token/token_keeper.h

// What stands before one credential's token.
struct TokenAccess {
    std::string credential;                        // its name in the audit trail
    std::optional<AccessRules> rules;              // none: every peer
    std::optional<RequiredHeader> requiredHeader;  // none: no header guard
    AuditLog* audit = nullptr;                     // none: no trail
};

// MURLA_AUDIT_LOG opened, or none when it is unset; one that cannot be opened is a
// fatal line and exit status `errorStatus`.
AuditLogPointer openAuditTrail(const std::string& path, int errorStatus);

// The trail's last lines written before the process ends, waited for `limit` at most
// (none: as long as it takes): the warning `Stopped with N audit lines not written`
// names those a stuck write kept out.
void finishAuditTrail(AuditLog& audit, std::optional<std::chrono::seconds> limit);

// The keeper's gate with the service's rules, header guard and trail; its name in the
// trail is the credential's label ("default" for the default one).
TokenAccess tokenAccessOf(const TokenKeeper& keeper, const ServiceSettings& settings,
                          AuditLog* audit);

// The trail's entry for the request of `context` (its peer and identity).
AuditEntry auditEntryOf(const TokenAccess& access, const Context& context, std::string_view event);

// `handler` behind the rules and then the header guard: a request either denies is
// answered 403 with {"message": ...}, in the trail as denied, and never reaches the
// handler. Neither denial names the rules or the peer's identity. Without rules or a
// header the handler itself. `counted`, when given, is told each denial's reason.
using DenialCounter = std::function<void(metrics::Denial)>;
Handler gatedBy(const TokenAccess& access, Handler handler, DenialCounter counted = {});

}  // namespace murla
