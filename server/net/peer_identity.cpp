#include "server/net/peer_identity.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "system/read_file.h"
#include "system/unique_fd.h"
#include "text/decimal.h"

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
            .hasPid = credentials.pid > 0};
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

// The client's socket is the one whose own address is the peer's and whose remote one
// is ours: an exact lookup, which the kernel answers at once with one message. Over a
// socket for both families an IPv4 client's addresses come IPv4-mapped, which the
// kernel's lookup by an IPv6 request takes as IPv4.
PeerIdentity loopbackPeer(int fd, const sockaddr_storage& peer) {
    sockaddr_storage local{};
    socklen_t localSize = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        local.ss_family != peer.ss_family) {
        return {};
    }
    const int diag = diagSocket();
    if (diag < 0) return {};
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<std::uint8_t>(peer.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    putAddress(peer, id.idiag_sport, id.idiag_src);
    putAddress(local, id.idiag_dport, id.idiag_dst);
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        return {};
    }
    // The answer is queued before sendto returns; never wait on an io thread.
    alignas(nlmsghdr) std::array<char, 1024> answer;
    const ssize_t size = ::recv(diag, answer.data(), answer.size(), MSG_DONTWAIT);
    if (size < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg)))) return {};
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data());
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return {};
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // Only the socket asked for: its addresses must be the ones sent.
    if (found->id.idiag_sport != id.idiag_sport || found->id.idiag_dport != id.idiag_dport) {
        return {};
    }
    // A socket no process holds any more (a client that closed at once leaves a
    // time-wait remnant in its place, which the table reports as user 0) names no owner.
    if (found->idiag_inode == 0) return {};
    return {.uid = found->idiag_uid, .known = true};
}

}  // namespace

PeerIdentity peerIdentity(int fd, const sockaddr_storage& peer, socklen_t peerSize) {
    if (peerSize < sizeof(sa_family_t)) return {};
    if (peer.ss_family == AF_UNIX) return unixPeer(fd);
    if (!isLoopback(peer)) return {};
    return loopbackPeer(fd, peer);
}

namespace {

// The numbers after "<name>:\t" on the status line of that name.
std::vector<std::uint32_t> statusNumbers(std::string_view status, std::string_view name) {
    std::vector<std::uint32_t> numbers;
    const std::string key = "\n" + std::string(name) + ":";
    const std::size_t at = status.find(key);
    if (at == std::string_view::npos) return numbers;
    std::string_view line = status.substr(at + key.size());
    line = line.substr(0, line.find('\n'));
    while (!line.empty()) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
        if (const auto number = parseDecimal(line.substr(0, end), 0xFFFF'FFFFu)) {
            numbers.push_back(static_cast<std::uint32_t>(*number));
        }
        line.remove_prefix(end);
    }
    return numbers;
}

}  // namespace

std::vector<std::uint32_t> supplementaryGroups(const PeerIdentity& identity) {
    if (!identity.known || !identity.hasPid || !identity.hasGid) return {};
    const FileRead status =
        readRegularFile("/proc/" + std::to_string(identity.pid) + "/status", 64 * 1024);
    if (!status.operation.empty() || status.notRegular) return {};
    // Uid and Gid: real, effective, saved, file system; the credentials a socket carries
    // are the effective ones.
    const std::string text = "\n" + status.content;
    const std::vector<std::uint32_t> uids = statusNumbers(text, "Uid");
    const std::vector<std::uint32_t> gids = statusNumbers(text, "Gid");
    if (uids.size() < 2 || gids.size() < 2 || uids[1] != identity.uid || gids[1] != identity.gid) {
        return {};
    }
    return statusNumbers(text, "Groups");
}

}  // namespace murla
