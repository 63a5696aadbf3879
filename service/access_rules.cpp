// The rules by the caller's user and group. They guard against other users of the host;
// they cannot tell apart two processes of one user, and a peer that forwards requests
// (a proxy on the host) is judged as itself, whoever it forwards for.

#include "service/access_rules.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "text/blanks.h"
#include "text/decimal.h"

namespace murla {

struct GroupMembers {
    std::vector<std::uint32_t> groups;
    // The io threads read the members at once; whichever finds them stale re-reads them,
    // one at a time, while the others go on with the ones read before.
    std::mutex reading;
    std::atomic<std::int64_t> readAt{0};  // steady clock ticks
    std::atomic<std::shared_ptr<const std::vector<std::uint32_t>>> uids;
};

namespace {

// How stale the members of the rules' groups may grow: a re-read takes a pass over the
// user database, so it is not made per connection.
constexpr std::chrono::seconds kMembersRead{5};

constexpr std::uint64_t kLargestId = 0xFFFF'FFFEu;  // (uid_t)-1 means "no change" to the kernel

// A list that is set but names nobody (blanks, commas) is refused rather than read as
// no rule, which would let every peer in.
template <class Visit>
Result<void> forEachEntry(std::string_view list, std::string_view setting, Visit visit) {
    const bool isUsers = setting.ends_with("USERS");
    if (!list.empty() && list.find_first_not_of(" \t,") == std::string_view::npos) {
        return Failure{std::string(setting) + " \"" + std::string(list) + "\" names no " +
                       (isUsers ? "user" : "group") + ": leave it unset for no rule"};
    }
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        const std::string entry(trimBlanks(list.substr(0, comma)));
        list.remove_prefix(std::min(comma + 1, list.size()));
        if (entry.empty()) continue;
        if (!visit(entry)) {
            return Failure{std::string(setting) + ": no such " + (isUsers ? "user" : "group") +
                           ": \"" + entry + "\""};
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

bool addGroup(AccessRules& rules, const std::string& name) {
    const std::optional<GroupFound> group = findGroup(name);
    if (group) rules.groups.push_back(group->gid);
    return group.has_value();
}

bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The users whose entries name one of `groups` as their primary group, and the users the
// group entries list as members, as far as the databases tell them (a directory that
// does not enumerate its users adds no primary members).
std::vector<std::uint32_t> membersOf(const std::vector<std::uint32_t>& groups) {
    std::vector<std::uint32_t> members;
    std::array<char, 16384> scratch;
    for (const std::uint32_t gid : groups) {
        const std::optional<GroupFound> group = findGroup(std::to_string(gid));
        if (!group) continue;
        for (const std::string& member : group->members) {
            passwd user{};
            passwd* known = nullptr;
            if (::getpwnam_r(member.c_str(), &user, scratch.data(), scratch.size(), &known) == 0 &&
                known != nullptr) {
                members.push_back(known->pw_uid);
            }
        }
    }
    // One pass over the user database at a time: its position is the process's.
    static std::mutex enumerating;
    const std::lock_guard lock(enumerating);
    ::setpwent();
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwent_r(&entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr) {
        if (contains(groups, found->pw_gid)) members.push_back(found->pw_uid);
    }
    ::endpwent();
    return members;
}

std::int64_t steadyNow() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

bool isMember(GroupMembers& members, std::uint32_t uid) {
    const std::int64_t now = steadyNow();
    const std::int64_t fresh = std::chrono::steady_clock::duration(kMembersRead).count();
    if (now - members.readAt.load(std::memory_order_relaxed) >= fresh &&
        members.reading.try_lock()) {
        const std::lock_guard lock(members.reading, std::adopt_lock);
        if (now - members.readAt.load(std::memory_order_relaxed) >= fresh) {
            members.uids.store(
                std::make_shared<const std::vector<std::uint32_t>>(membersOf(members.groups)));
            members.readAt.store(now, std::memory_order_relaxed);
        }
    }
    return contains(*members.uids.load(), uid);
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
    if (!rules.groups.empty()) {
        rules.groupMembers = std::make_shared<GroupMembers>();
        rules.groupMembers->groups = rules.groups;
        rules.groupMembers->uids.store(
            std::make_shared<const std::vector<std::uint32_t>>(membersOf(rules.groups)));
        rules.groupMembers->readAt.store(steadyNow());
    }
    if (users.empty() && groups.empty()) {
        return std::optional<AccessRules>{};
    }
    return std::optional<AccessRules>(std::move(rules));
}

bool allows(const AccessRules& rules, const PeerIdentity& peer) {
    if (!peer.known) return false;
    if (contains(rules.users, peer.uid)) return true;
    if (rules.groups.empty()) return false;
    if (!peer.hasGid) return rules.groupMembers && isMember(*rules.groupMembers, peer.uid);
    if (contains(rules.groups, peer.gid)) return true;
    const std::vector<std::uint32_t> more = supplementaryGroups(peer);
    return std::any_of(more.begin(), more.end(),
                       [&](std::uint32_t group) { return contains(rules.groups, group); });
}

}  // namespace murla
