#pragma once
// Who is at the other end of a local connection, as the kernel tells it: the user (and,
// over a Unix socket, the group and process) that made the peer's socket.

#include <sys/socket.h>

#include <cstdint>
#include <vector>

namespace murla {

struct PeerIdentity {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int32_t pid = 0;
    bool known = false;   // `uid` is the peer's; nothing else is true without it
    bool hasGid = false;  // `gid` too: over a Unix socket
    bool hasPid = false;  // `pid` too: over a Unix socket
    // Over a Unix socket, the accepted socket itself, which holds the peer's groups as
    // they were when it connected (SO_PEERGROUPS); -1 otherwise. Valid while the
    // connection is.
    std::int32_t socket = -1;
};

// The identity of the peer of the accepted socket `fd`, whose address is `peer`:
// SO_PEERCRED over a Unix socket; over loopback TCP the owner of the client's own
// socket, found by the four-tuple in the kernel's socket table (NETLINK_SOCK_DIAG).
// Unknown (known false) for any other peer and whenever the kernel cannot tell.
PeerIdentity peerIdentity(int fd, const sockaddr_storage& peer, socklen_t peerSize);

// The supplementary groups a Unix peer had when it connected, as its socket carries
// them (SO_PEERGROUPS): no process to look up, so no pid that another process may have
// taken and nothing that a hidden /proc keeps back. None for any other peer.
std::vector<std::uint32_t> supplementaryGroups(const PeerIdentity& identity);

}  // namespace murla
