#include "server/net/unix_listen.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "server/net/listen.h"
#include "server/net/listener_state.h"
#include "text/decimal.h"
#include "text/unique_fd.h"

namespace murla {
namespace {

std::string errorText(int error) {
    return boost::system::error_code(error, boost::system::system_category()).message();
}

std::optional<mode_t> parseMode(std::string_view text) {
    if (text.empty()) text = kDefaultSocketMode;
    if (text.size() > 4) return std::nullopt;
    mode_t mode = 0;
    for (const char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        mode = mode * 8 + static_cast<mode_t>(c - '0');
    }
    // Permission bits only: set-id and sticky bits mean nothing on a socket.
    if (mode > 0777) return std::nullopt;
    return mode;
}

// A number is taken as it is; a name must be in the group database.
std::optional<gid_t> groupId(const std::string& group) {
    if (const auto number = parseDecimal(group, 0xFFFF'FFFEu)) {
        return static_cast<gid_t>(*number);
    }
    struct group entry {};
    struct group* found = nullptr;
    std::array<char, 16384> scratch;
    if (::getgrnam_r(group.c_str(), &entry, scratch.data(), scratch.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return found->gr_gid;
}

// A socket at `path` that refuses connections was left by a run that ended without
// its orderly stop; one that accepts belongs to a running service.
bool acceptsConnections(const sockaddr_un& address) {
    const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

OwnedSocketPath::OwnedSocketPath(OwnedSocketPath&& other) noexcept
    : path(std::exchange(other.path, {})), device(other.device), inode(other.inode) {}

OwnedSocketPath& OwnedSocketPath::operator=(OwnedSocketPath&& other) noexcept {
    if (this != &other) {
        OwnedSocketPath old(std::move(*this));
        path = std::exchange(other.path, {});
        device = other.device;
        inode = other.inode;
    }
    return *this;
}

OwnedSocketPath::~OwnedSocketPath() {
    if (path.empty()) return;
    // A later run may have replaced the socket already: its path is left alone.
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == device &&
        now.st_ino == inode) {
        ::unlink(path.c_str());
    }
}

Listener listenUnix(const UnixSocketPlace& place) {
    Listener listener;
    const auto failed = [&](std::string_view reason, bool unreadable) {
        listener.failure = "listen unix " + place.path + ": " + std::string(reason);
        listener.addressUnreadable = unreadable;
        return std::move(listener);
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!place.path.starts_with('/')) return failed("the path must be absolute", true);
    if (place.path.size() >= sizeof address.sun_path) return failed("the path is too long", true);
    std::memcpy(address.sun_path, place.path.data(), place.path.size());
    const std::optional<mode_t> mode = parseMode(place.mode);
    if (!mode) return failed("MURLA_SOCKET_MODE: not an octal file mode such as 0660", true);
    std::optional<gid_t> group;
    if (!place.group.empty()) {
        group = groupId(place.group);
        if (!group) return failed("MURLA_SOCKET_GROUP: no such group: " + place.group, true);
    }

    struct stat there {};
    if (::lstat(place.path.c_str(), &there) == 0) {
        if (!S_ISSOCK(there.st_mode)) return failed("a file that is no socket is there", true);
        if (acceptsConnections(address)) return failed("a running service listens there", false);
        if (::unlink(place.path.c_str()) != 0) return failed("unlink: " + errorText(errno), false);
    } else if (errno != ENOENT) {
        return failed("lstat: " + errorText(errno), false);
    }

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return failed("socket: " + errorText(errno), false);
    // The file is made with the socket's own mode (less the umask): owner only, until
    // its group and mode are set, so nobody else connects in between.
    ::fchmod(fd.get(), 0600);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return failed("bind: " + errorText(errno), false);
    }
    struct stat made {};
    ::lstat(place.path.c_str(), &made);
    OwnedSocketPath owned(place.path, made.st_dev, made.st_ino);
    if (group && ::chown(place.path.c_str(), static_cast<uid_t>(-1), *group) != 0) {
        return failed("chown: " + errorText(errno), false);
    }
    if (::chmod(place.path.c_str(), *mode) != 0) return failed("chmod: " + errorText(errno), false);
    if (::listen(fd.get(), SOMAXCONN) != 0) return failed("listen: " + errorText(errno), false);

    auto state = makeListenerState();
    auto socket = std::make_unique<ListeningSocket>();
    socket->addressText = socketText(fd.get());
    socket->fd = std::move(fd);
    socket->path = std::move(owned);
    state->sockets.push_back(std::move(socket));
    listener.state = std::move(state);
    return listener;
}

}  // namespace murla
