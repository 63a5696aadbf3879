#include "server/net/peer_identity.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "system/unique_fd.h"

namespace murla {
namespace {

PeerIdentity unixPeer(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials) {
        return {};
    }
    return {.uid = credentials.uid,
            .gid = credentials.gid,
            .pid = credentials.pid,
            .known = true,
            .hasGid = true,
            .hasPid = credentials.pid > 0,
            .socket = fd};
}

bool isLoopback(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& ip = reinterpret_cast<const sockaddr_in&>(address);
        return (ntohl(ip.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const in6_addr& ip = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&ip)) return true;
        return IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr[12] == 127;
    }
    return false;
}

// One netlink socket per io thread, opened at its first lookup and kept.
int diagSocket() {
    thread_local UniqueFd socket(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    return socket.get();
}

void putAddress(const sockaddr_storage& address, __be16& port, __be32 (&bytes)[4]) {
    if (address.ss_family == AF_INET) {
        const auto& ip = reinterpret_cast<const sockaddr_in&>(address);
        port = ip.sin_port;
        std::memcpy(bytes, &ip.sin_addr, sizeof ip.sin_addr);
    } else {
        const auto& ip = reinterpret_cast<const sockaddr_in6&>(address);
        port = ip.sin6_port;
        std::memcpy(bytes, &ip.sin6_addr, sizeof ip.sin6_addr);
    }
}

// The socket of the kernel's table whose own address is `from` and whose remote one is
// `to`: an exact lookup, which the kernel answers at once with one message. Over a
// socket for both families an IPv4 client's addresses come IPv4-mapped, which the
// kernel's lookup by an IPv6 request takes as IPv4.
std::optional<inet_diag_msg> findSocket(int diag, const sockaddr_storage& from,
                                        const sockaddr_storage& to) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<std::uint8_t>(from.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    putAddress(from, id.idiag_sport, id.idiag_src);
    putAddress(to, id.idiag_dport, id.idiag_dst);
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        return std::nullopt;
    }
    // The answer is queued before sendto returns; never wait on an io thread.
    alignas(nlmsghdr) std::array<char, 1024> answer;
    const ssize_t size = ::recv(diag, answer.data(), answer.size(), MSG_DONTWAIT);
    if (size < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg)))) return std::nullopt;
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data());
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
    }
    inet_diag_msg found{};
    std::memcpy(&found, NLMSG_DATA(header), sizeof found);
    // Only the socket asked for: its addresses must be the ones sent.
    if (found.id.idiag_sport != id.idiag_sport || found.id.idiag_dport != id.idiag_dport)
        return std::nullopt;
    return found;
}

// The states of a client's socket that still speaks to an accepted one: connected, or
// closed on its side only.
bool isConnected(std::uint8_t state) {
    return state == TCP_ESTABLISHED || state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2;
}

// The owner of the client's socket. The four-tuple names it only while the accepted
// socket still holds it: a client that reset its connection before the accept leaves
// the tuple free for another socket (of another user, say), which the table would
// name instead. So the client's socket must be connected, and, looked up after it,
// the table's socket for our side must be the accepted one itself.
PeerIdentity loopbackPeer(int fd, const sockaddr_storage& peer) {
    sockaddr_storage local{};
    socklen_t localSize = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        local.ss_family != peer.ss_family) {
        return {};
    }
    const int diag = diagSocket();
    if (diag < 0) return {};
    const std::optional<inet_diag_msg> client = findSocket(diag, peer, local);
    // A socket no process holds any more (a client that closed at once leaves a
    // time-wait remnant in its place, which the table reports as user 0) names no owner.
    if (!client || client->idiag_inode == 0 || !isConnected(client->idiag_state)) return {};
    struct stat accepted {};
    const std::optional<inet_diag_msg> ours = findSocket(diag, local, peer);
    if (::fstat(fd, &accepted) != 0 || !ours || ours->idiag_inode != accepted.st_ino) return {};
    return {.uid = client->idiag_uid, .known = true};
}

}  // namespace

PeerIdentity peerIdentity(int fd, const sockaddr_storage& peer, socklen_t peerSize) {
    if (peerSize < sizeof(sa_family_t)) return {};
    if (peer.ss_family == AF_UNIX) return unixPeer(fd);
    if (!isLoopback(peer)) return {};
    return loopbackPeer(fd, peer);
}

std::vector<std::uint32_t> supplementaryGroups(const PeerIdentity& identity) {
    std::vector<gid_t> groups;
    if (!identity.known || identity.socket < 0) return {};
    // Sized by the kernel when the first guess is short.
    socklen_t size = 16 * sizeof(gid_t);
    for (int attempt = 0; attempt < 2; ++attempt) {
        groups.resize(size / sizeof(gid_t));
        if (::getsockopt(identity.socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            return {groups.begin(), groups.end()};
        }
        if (errno != ERANGE) break;
    }
    return {};
}

}  // namespace murla
