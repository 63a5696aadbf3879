#include "server/net/unix_listen.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "server/net/listen.h"
#include "server/net/listener_state.h"
#include "system/unique_fd.h"

namespace murla {
namespace {

std::string errorText(int error) {
    return boost::system::error_code(error, boost::system::system_category()).message();
}

// A socket at `path` that refuses connections was left by a run that ended without
// its orderly stop; one that accepts, or whose backlog is full, belongs to a running
// service. Anything else (another user's socket that this one may not connect to) is
// no proof that it is stale, and must not be taken over. Never blocks: a full backlog
// would hold a blocking connect for ever.
// A group the process is not in cannot be given: name what helps.
std::string groupAdvice(gid_t group) {
    std::vector<gid_t> mine(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)) + 1);
    const int count = ::getgroups(static_cast<int>(mine.size()), mine.data());
    mine.resize(static_cast<std::size_t>(std::max(count, 0)));
    if (::getegid() == group || std::find(mine.begin(), mine.end(), group) != mine.end()) return "";
    return " (MURLA_SOCKET_GROUP " + std::to_string(group) +
           " is none of the process's groups: add it with SupplementaryGroups=)";
}

enum class SocketFound { Stale, Live, Unknown };

SocketFound probeSocket(const sockaddr_un& address, int& error) {
    const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe) {
        error = errno;
        return SocketFound::Unknown;
    }
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return SocketFound::Live;
    error = errno;
    if (error == ECONNREFUSED || error == ENOENT) return SocketFound::Stale;
    if (error == EAGAIN || error == EINPROGRESS) return SocketFound::Live;
    return SocketFound::Unknown;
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

std::optional<std::string> unusableSocketPath(const std::string& path) {
    if (!path.starts_with('/')) return "the path must be absolute";
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return "the path is too long";
    struct stat there {};
    if (::lstat(path.c_str(), &there) == 0 && !S_ISSOCK(there.st_mode)) {
        return "a file that is no socket is there";
    }
    return std::nullopt;
}

Listener listenUnix(const UnixSocketPlace& place) {
    Listener listener;
    const auto failed = [&](std::string_view reason, bool unreadable) {
        listener.failure = "listen unix " + place.path + ": " + std::string(reason);
        listener.addressUnreadable = unreadable;
        return std::move(listener);
    };
    if (const auto unusable = unusableSocketPath(place.path)) return failed(*unusable, true);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, place.path.data(), place.path.size());

    struct stat there {};
    if (::lstat(place.path.c_str(), &there) == 0) {
        int error = 0;
        switch (probeSocket(address, error)) {
            case SocketFound::Live:
                return failed("a running service listens there", false);
            case SocketFound::Unknown:
                return failed("a running service listens there (connect: " + errorText(error) + ")",
                              false);
            case SocketFound::Stale:
                break;
        }
        if (::unlink(place.path.c_str()) != 0 && errno != ENOENT)
            return failed("unlink: " + errorText(errno), false);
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
    // fchownat, the one call of its kind the packaged unit's system call filter lets
    // through; never following a link that another hand put at the path meanwhile.
    if (place.group && ::fchownat(AT_FDCWD, place.path.c_str(), static_cast<uid_t>(-1),
                                  *place.group, AT_SYMLINK_NOFOLLOW) != 0) {
        return failed("chown: " + errorText(errno) + groupAdvice(*place.group), true);
    }
    // Neither fails again on a retry: the socket's group or mode is a setting that
    // cannot be obeyed.
    if (::chmod(place.path.c_str(), place.mode) != 0)
        return failed("chmod: " + errorText(errno), true);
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
