#include "server/net/unix_listen.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "server/net/listen.h"
#include "server/net/listener_state.h"
#include "system/unique_fd.h"

namespace murla {
namespace {

std::string errorText(int error) {
    return boost::system::error_code(error, boost::system::system_category()).message();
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
    if (place.group && ::chown(place.path.c_str(), static_cast<uid_t>(-1), *place.group) != 0) {
        return failed("chown: " + errorText(errno), false);
    }
    if (::chmod(place.path.c_str(), place.mode) != 0)
        return failed("chmod: " + errorText(errno), false);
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
