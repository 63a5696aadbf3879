#pragma once
// Who may take a credential's token: rules by the peer's user and group, the header
// guard, and the audit trail of what was served and refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_log.h"
#include "server/loop/handler.h"
#include "server/net/peer_identity.h"
#include "service/service.h"
#include "text/result.h"

namespace murla {

// MURLA_ALLOWED_USERS and MURLA_ALLOWED_GROUPS, resolved to numbers at start.
struct AccessRules {
    std::vector<std::uint32_t> users;
    std::vector<std::uint32_t> groups;
    // Over loopback TCP only the peer's user is known: it is in a group when, at start,
    // the group database listed it as a member or the user database named the group
    // its primary one.
    std::vector<std::uint32_t> groupMembers;
};

// Comma-separated user and group names or numbers, blanks around entries allowed. A
// number is taken as it is; a name must be known to the user or group database. Both
// empty: no rules. The failure names the setting (`usersName` or `groupsName`) and the
// entry.
Result<std::optional<AccessRules>> readAccessRules(std::string_view users, std::string_view groups,
                                                   std::string_view usersName,
                                                   std::string_view groupsName);

// The peer's user is listed, or one of its groups: over a Unix socket its primary group
// or a supplementary one of its process; over loopback TCP a group it was found in at
// start (see groupMembers).
// A peer whose identity is unknown never is.
bool allows(const AccessRules& rules, const PeerIdentity& peer);

// What stands before one credential's token.
struct TokenAccess {
    std::string credential;                        // its name in the audit trail
    std::optional<AccessRules> rules;              // none: every peer
    std::optional<RequiredHeader> requiredHeader;  // none: no header guard
    AuditLog* audit = nullptr;                     // none: no trail
};

// The name the default credential goes by in the audit trail.
inline constexpr std::string_view kDefaultCredential = "default";

// MURLA_AUDIT_LOG opened, or none when it is unset; one that cannot be opened is a
// fatal line and exit status `errorStatus`.
AuditLogPointer openAuditTrail(const std::string& path, int errorStatus);

// The default credential's gate from MURLA_ALLOWED_USERS, MURLA_ALLOWED_GROUPS, the
// header guard and the trail; rules that cannot be read are a fatal line and exit
// status `errorStatus`.
TokenAccess readTokenAccess(const std::string& users, const std::string& groups,
                            const std::optional<RequiredHeader>& requiredHeader, AuditLog* audit,
                            int errorStatus);

// The trail's entry for the request of `context` (its peer and identity).
AuditEntry auditEntryOf(const TokenAccess& access, const Context& context, std::string_view event);

// `handler` behind the rules and then the header guard: a request either refuses is
// answered 403 with {"message": ...}, in the trail as refused, and never reaches the
// handler. Neither refusal names the rules or the peer's identity. Without rules or a
// header the handler itself.
Handler gatedBy(const TokenAccess& access, Handler handler);

}  // namespace murla
