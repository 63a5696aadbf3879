#pragma once
// Who the client is: the peer, or the address a trusted proxy names for it.

#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla {

// An address or CIDR range; IPv4 ranges are held as IPv4 (4 bytes).
struct IpRange {
    std::vector<std::uint8_t> bytes;
    int prefixBits = 0;
};

// The peer, and the client address in the access log, of a connection over a Unix socket.
inline constexpr std::string_view kUnixPeer = "unix";

// Parses TRUSTED_PROXIES: comma-separated addresses and CIDR ranges, blanks around
// entries allowed, empty entries skipped. Malformed entries go to `rejected`.
std::vector<IpRange> parseTrustedProxies(std::string_view text, std::vector<std::string>& rejected);
std::vector<IpRange> defaultTrustedProxies();
bool isTrusted(const std::vector<IpRange>& ranges, const boost::asio::ip::address& address);
// IPv4-mapped IPv6 as IPv4; everything else unchanged.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

// "host:port", an IPv6 host in brackets: how peers and listening addresses are written.
std::string hostPortText(const boost::asio::ip::address& address, std::uint16_t port);
// The IP endpoint a socket address holds; nothing for another family (a Unix socket).
std::optional<boost::asio::ip::tcp::endpoint> ipEndpoint(const sockaddr_storage& storage,
                                                         socklen_t size);

// A peer "host:port" on a loopback address (127.0.0.0/8, ::1, or IPv4-mapped loopback):
// the host itself, or a process of the same network namespace, such as a pod's other
// containers. Never a Unix-socket peer, nor anything that does not read as an address.
bool isLoopbackPeer(std::string_view peer);

// The client a trusted proxy names: X-Real-Ip, then X-Forwarded-For before its first
// comma, blanks trimmed; "" when both are empty.
std::string_view forwardedClient(std::string_view realIp, std::string_view forwardedFor);
// forwardedClient from a trusted peer only; otherwise (and when it is "") the peer's host.
std::string_view clientAddress(std::string_view realIp, std::string_view forwardedFor,
                               std::string_view peer, bool peerTrusted);

}  // namespace murla
