// The token's gate: rules by who the peer is, then the header guard, each refusal in the
// audit trail. The rules guard against other users of the host; they cannot tell apart
// two processes of one user, and a peer that forwards requests (a proxy on the host)
// is judged as itself, whoever it forwards for.

#include "service/token_access.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <array>
#include <memory>

#include "logging/logging.h"
#include "server/http/json_answer.h"
#include "text/decimal.h"
#include "text/text.h"

namespace murla {
namespace {

constexpr std::uint64_t kLargestId = 0xFFFF'FFFEu;  // (uid_t)-1 means "no change" to the kernel

// The refusal names neither the rules nor who the peer was taken for.
constexpr std::string_view kRulesRefusal = "This client may not take the token";

template <class Visit>
Result<void> forEachEntry(std::string_view list, std::string_view setting, Visit visit) {
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        const std::string entry(trimBlanks(list.substr(0, comma)));
        list.remove_prefix(std::min(comma + 1, list.size()));
        if (entry.empty()) continue;
        if (!visit(entry)) {
            return Failure{std::string(setting) + ": no such " +
                           (setting.ends_with("USERS") ? "user" : "group") + ": \"" + entry + "\""};
        }
    }
    return {};
}

std::optional<std::uint32_t> userId(const std::string& name) {
    if (const auto number = parseDecimal(name, kLargestId))
        return static_cast<std::uint32_t>(*number);
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 16384> scratch;
    if (::getpwnam_r(name.c_str(), &entry, scratch.data(), scratch.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return found->pw_uid;
}

// The group's number and the users its entry lists as members, which a number not in
// the database has none of.
bool addGroup(AccessRules& rules, const std::string& name) {
    group entry{};
    group* found = nullptr;
    std::array<char, 65536> scratch;
    const auto number = parseDecimal(name, kLargestId);
    const int failed =
        number ? ::getgrgid_r(static_cast<gid_t>(*number), &entry, scratch.data(), scratch.size(),
                              &found)
               : ::getgrnam_r(name.c_str(), &entry, scratch.data(), scratch.size(), &found);
    if (failed != 0 || found == nullptr) {
        if (!number) return false;
        rules.groups.push_back(static_cast<std::uint32_t>(*number));
        return true;
    }
    rules.groups.push_back(found->gr_gid);
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
        passwd user{};
        passwd* known = nullptr;
        std::array<char, 16384> more;
        if (::getpwnam_r(*member, &user, more.data(), more.size(), &known) == 0 &&
            known != nullptr) {
            rules.groupMembers.push_back(known->pw_uid);
        }
    }
    return true;
}

bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The users whose primary group is one of the rules' groups, as far as the user
// database tells them all (a directory that does not enumerate its users adds none).
void addPrimaryMembers(AccessRules& rules) {
    ::setpwent();
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 16384> scratch;
    while (::getpwent_r(&entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr) {
        if (contains(rules.groups, found->pw_gid)) rules.groupMembers.push_back(found->pw_uid);
    }
    ::endpwent();
}

struct Gate {
    TokenAccess access;
    std::string headerRefusal;
    Handler handler;
};

void refuse(const Gate& gate, Context& context, std::string_view message) {
    answerJson(context, 403, "message", message);
    if (gate.access.audit) {
        AuditEntry entry = auditEntryOf(gate.access, context, kRefused);
        entry.status = 403;
        record(*gate.access.audit, entry);
    }
}

Task gated(std::shared_ptr<const Gate> gate, Context& context) {
    if (gate->access.rules && !allows(*gate->access.rules, context.peerIdentity)) {
        refuse(*gate, context, kRulesRefusal);
        co_return;
    }
    if (const auto& required = gate->access.requiredHeader;
        required && !carriesRequiredHeader(context, *required)) {
        refuse(*gate, context, gate->headerRefusal);
        co_return;
    }
    co_await gate->handler(context);
}

}  // namespace

Result<std::optional<AccessRules>> readAccessRules(std::string_view users, std::string_view groups,
                                                   std::string_view usersName,
                                                   std::string_view groupsName) {
    AccessRules rules;
    const Result<void> usersRead = forEachEntry(users, usersName, [&](const std::string& name) {
        const auto id = userId(name);
        if (id) rules.users.push_back(*id);
        return id.has_value();
    });
    if (!usersRead) return usersRead.failure();
    const Result<void> groupsRead = forEachEntry(
        groups, groupsName, [&](const std::string& name) { return addGroup(rules, name); });
    if (!groupsRead) return groupsRead.failure();
    if (!rules.groups.empty()) addPrimaryMembers(rules);
    if (trimBlanks(users).empty() && trimBlanks(groups).empty()) {
        return std::optional<AccessRules>{};
    }
    return std::optional<AccessRules>(std::move(rules));
}

bool allows(const AccessRules& rules, const PeerIdentity& peer) {
    if (!peer.known) return false;
    if (contains(rules.users, peer.uid)) return true;
    if (rules.groups.empty()) return false;
    if (!peer.hasGid) return contains(rules.groupMembers, peer.uid);
    if (contains(rules.groups, peer.gid)) return true;
    const std::vector<std::uint32_t> more = supplementaryGroups(peer);
    return std::any_of(more.begin(), more.end(),
                       [&](std::uint32_t group) { return contains(rules.groups, group); });
}

AuditLogPointer openAuditTrail(const std::string& path, int errorStatus) {
    if (path.empty()) return nullptr;
    Result<AuditLogPointer> opened = openAuditLog(path);
    if (!opened) logging::fatalExit(errorStatus, opened.failure().text);
    return std::move(opened.value());
}

TokenAccess readTokenAccess(const std::string& users, const std::string& groups,
                            const std::optional<RequiredHeader>& requiredHeader, AuditLog* audit,
                            int errorStatus) {
    Result<std::optional<AccessRules>> rules =
        readAccessRules(users, groups, "MURLA_ALLOWED_USERS", "MURLA_ALLOWED_GROUPS");
    if (!rules) logging::fatalExit(errorStatus, rules.failure().text);
    return {.credential = std::string(kDefaultCredential),
            .rules = std::move(rules.value()),
            .requiredHeader = requiredHeader,
            .audit = audit};
}

AuditEntry auditEntryOf(const TokenAccess& access, const Context& context, std::string_view event) {
    AuditEntry entry{.event = event, .credential = access.credential, .peer = context.peer};
    const PeerIdentity& peer = context.peerIdentity;
    if (peer.known) entry.uid = peer.uid;
    if (peer.hasGid) entry.gid = peer.gid;
    if (peer.hasPid) entry.pid = peer.pid;
    return entry;
}

Handler gatedBy(const TokenAccess& access, Handler handler) {
    if (!access.rules && !access.requiredHeader) return handler;
    auto gate = std::make_shared<const Gate>(Gate{
        .access = access,
        .headerRefusal = access.requiredHeader ? requiredHeaderRefusal(*access.requiredHeader) : "",
        .handler = std::move(handler)});
    return [gate](Context& context) { return gated(gate, context); };
}

}  // namespace murla
