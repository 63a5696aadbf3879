#pragma once
// Rules by the caller's user and group: who may take a token, by what the kernel says
// of the peer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/net/peer_identity.h"
#include "text/result.h"

namespace murla {

struct GroupMembers;

// MURLA_ALLOWED_USERS and MURLA_ALLOWED_GROUPS, resolved to numbers at start.
struct AccessRules {
    std::vector<std::uint32_t> users;
    std::vector<std::uint32_t> groups;
    // Over loopback TCP only the peer's user is known: it is in a group when the group
    // database lists it as a member or the user database names the group its primary
    // one, as read at start and again at most every few seconds while peers are judged,
    // so that a user taken out of a group loses it without a restart. Shared by the
    // copies of the rules.
    std::shared_ptr<GroupMembers> groupMembers;
};

// Comma-separated user and group names or numbers, blanks around entries allowed. A
// number is taken as it is; a name must be known to the user or group database. Both
// empty: no rules; one set but naming nobody (blanks, commas) is a failure too. The failure names
// the setting (`usersName` or `groupsName`) and the entry.
Result<std::optional<AccessRules>> readAccessRules(std::string_view users, std::string_view groups,
                                                   std::string_view usersName,
                                                   std::string_view groupsName);

// A group given by name or number, as the rules and the socket's group take it: a
// number as it is, a name as the group database knows it; none for an unknown name.
std::optional<std::uint32_t> groupIdOf(const std::string& name);
// A user by name or number, the same way.
std::optional<std::uint32_t> userIdOf(const std::string& name);

// The peer's user is listed, or one of its groups: over a Unix socket its primary group
// or a supplementary one its socket carries; over loopback TCP a group the databases
// list it in (see groupMembers).
// A peer whose identity is unknown never is.
bool allows(const AccessRules& rules, const PeerIdentity& peer);

}  // namespace murla
