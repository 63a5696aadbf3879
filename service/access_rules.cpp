// The rules by the caller's user and group. They guard against other users of the host;
// they cannot tell apart two processes of one user, and a peer that forwards requests
// (a proxy on the host) is judged as itself, whoever it forwards for.

#include "service/access_rules.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "text/blanks.h"
#include "text/decimal.h"

namespace murla {
namespace {

constexpr std::uint64_t kLargestId = 0xFFFF'FFFEu;  // (uid_t)-1 means "no change" to the kernel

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

struct GroupFound {
    std::uint32_t gid = 0;
    std::vector<std::string> members;  // the user names its entry lists
};

// A number is taken as it is, with the members of its entry if the database has one; a
// name must be in the database.
std::optional<GroupFound> findGroup(const std::string& name) {
    group entry{};
    group* found = nullptr;
    std::array<char, 65536> scratch;
    const auto number = parseDecimal(name, kLargestId);
    const int failed =
        number ? ::getgrgid_r(static_cast<gid_t>(*number), &entry, scratch.data(), scratch.size(),
                              &found)
               : ::getgrnam_r(name.c_str(), &entry, scratch.data(), scratch.size(), &found);
    if (failed != 0 || found == nullptr) {
        if (!number) return std::nullopt;
        return GroupFound{.gid = static_cast<std::uint32_t>(*number), .members = {}};
    }
    GroupFound group{.gid = found->gr_gid, .members = {}};
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member)
        group.members.emplace_back(*member);
    return group;
}

// The group's number and the users its entry lists as members, which a number not in
// the database has none of.
bool addGroup(AccessRules& rules, const std::string& name) {
    const std::optional<GroupFound> group = findGroup(name);
    if (!group) return false;
    rules.groups.push_back(group->gid);
    for (const std::string& member : group->members) {
        passwd user{};
        passwd* known = nullptr;
        std::array<char, 16384> more;
        if (::getpwnam_r(member.c_str(), &user, more.data(), more.size(), &known) == 0 &&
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

}  // namespace

std::optional<std::uint32_t> groupIdOf(const std::string& name) {
    const std::optional<GroupFound> group = findGroup(name);
    return group ? std::optional(group->gid) : std::nullopt;
}

std::optional<std::uint32_t> userIdOf(const std::string& name) {
    return userId(name);
}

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

}  // namespace murla
