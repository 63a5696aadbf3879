#pragma once
// A Unix stream socket of the service's own, whose file permissions decide who may
// connect: made at a path, with a mode and a group, removed again when it closes.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "server/net/listener.h"

namespace murla {

// MURLA_LISTEN_ADDRESS's form for a Unix socket: "unix:" and an absolute path.
inline constexpr std::string_view kUnixScheme = "unix:";

struct UnixSocketPlace {
    std::string path;
    mode_t mode = 0660;
    std::optional<gid_t> group{};  // none keeps the process's
};

// Why nobody could listen at `path` whatever the moment: a relative or too long path,
// or a file there that is no socket; none when it may serve.
std::optional<std::string> unusableSocketPath(const std::string& path);

// Listens at `place.path`: a socket left there by an earlier run that nobody serves (it
// refuses connections) is replaced; one that accepts, has a full backlog or cannot be
// probed, or any other file, is not. The failure is "listen unix <path>: ..."; it is
// `addressUnreadable` when the setting itself is wrong (unusableSocketPath, or a group
// or mode the socket cannot be given).
Listener listenUnix(const UnixSocketPlace& place);

// The path made by this process, removed when the socket closes unless another file
// has taken its place meanwhile.
struct OwnedSocketPath {
    OwnedSocketPath() = default;
    OwnedSocketPath(std::string path, dev_t device, ino_t inode)
        : path(std::move(path)), device(device), inode(inode) {}
    OwnedSocketPath(OwnedSocketPath&& other) noexcept;
    OwnedSocketPath& operator=(OwnedSocketPath&& other) noexcept;
    ~OwnedSocketPath();

    std::string path;  // empty: nothing owned
    dev_t device = 0;
    ino_t inode = 0;
};

}  // namespace murla
