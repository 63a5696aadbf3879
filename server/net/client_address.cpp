// Client addresses: the peer's text, the trusted-proxy ranges, and the address a trusted
// proxy names for its client.

#include "server/net/client_address.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "text/blanks.h"
#include "text/decimal.h"

namespace murla {
namespace {

// An address's bytes in room of its own: every accepted connection's peer is tested.
struct AddressBytes {
    std::array<std::uint8_t, 16> bytes{};
    // 4 for IPv4, 16 for IPv6; with 4, the other bytes stay zero and are not compared.
    std::size_t size = 0;
};

// Keeps the address's family: a v4-mapped IPv6 address gives 16 bytes, so callers unmap first to
// have it match IPv4 ranges.
AddressBytes addressBytes(const boost::asio::ip::address& address) {
    AddressBytes out;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
        out.size = bytes.size();
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
        out.size = bytes.size();
    }
    return out;
}

// "a.b.c.d", digit by digit: inet_ntop's formatting costs more than the rest of a new
// connection's setting up.
void appendDottedQuad(std::string& out, const std::array<unsigned char, 4>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out.push_back('.');
        const unsigned value = bytes[i];
        if (value >= 100) out.push_back(static_cast<char>('0' + value / 100));
        // Tested on the whole value, so an inner zero is kept: 105 gives 1, 0, 5, while 7 gives a
        // single digit.
        if (value >= 10) out.push_back(static_cast<char>('0' + value / 10 % 10));
        out.push_back(static_cast<char>('0' + value % 10));
    }
}

// Takes an address with or without "/bits"; null when either part does not parse.
std::optional<IpRange> parseRange(std::string_view entry) {
    const std::size_t slash = entry.find('/');
    boost::system::error_code error;
    const auto address =
        unmapped(boost::asio::ip::make_address(std::string(entry.substr(0, slash)), error));
    if (error) {
        return std::nullopt;
    }
    const AddressBytes bytes = addressBytes(address);
    IpRange range{{bytes.bytes.begin(), bytes.bytes.begin() + bytes.size}, 0};
    // The widest prefix follows from the unmapped address: 32 bits for 4 bytes, 128 for 16.
    // Without a slash it stays at that, and the range is a single address.
    const int maxBits = static_cast<int>(range.bytes.size() * 8);
    range.prefixBits = maxBits;
    if (slash != std::string_view::npos) {
        const auto bits =
            parseDecimal(entry.substr(slash + 1), static_cast<std::uint64_t>(maxBits));
        if (!bits) {
            return std::nullopt;
        }
        range.prefixBits = static_cast<int>(*bits);
    }
    return range;
}

// Compares the leading `prefixBits` bits, byte by byte. A prefix of 0 matches every address of the
// same family.
bool inRange(const IpRange& range, const AddressBytes& address) {
    const std::array<std::uint8_t, 16>& bytes = address.bytes;
    // Besides keeping the families apart, equal sizes keep the index below in bounds, since
    // `parseRange` sets no prefix longer than the bytes.
    if (range.bytes.size() != address.size) {
        return false;
    }
    int bits = range.prefixBits;
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
        // For a /12 the first byte is compared whole (0xFF); 4 bits remain for the second, where
        // 0xFF << 4 is cut to 0xF0. Then `bits` falls to -4 and the loop ends.
        const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
        if ((range.bytes[i] & mask) != (bytes[i] & mask)) {
            return false;
        }
    }
    return true;
}

std::optional<std::string_view> splitHost(std::string_view hostPort) {
    if (hostPort.starts_with('[')) {
        const std::size_t close = hostPort.find(']');
        // The bound is tested before the character after the bracket is read, as "[::1]" ends
        // there.
        if (close == std::string_view::npos || close + 1 >= hostPort.size() ||
            hostPort[close + 1] != ':') {
            return std::nullopt;
        }
        return hostPort.substr(1, close - 1);
    }
    const std::size_t colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view host = hostPort.substr(0, colon);
    // An IPv6 address without brackets is refused, because its last group cannot be told from a
    // port: "::1" would split into ":" and "1".
    if (host.find(':') != std::string_view::npos || host.find('[') != std::string_view::npos ||
        host.find(']') != std::string_view::npos) {
        return std::nullopt;
    }
    return host;
}

}  // namespace

boost::asio::ip::address unmapped(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

// A bad entry does not stop the parse: its trimmed text is added to `rejected` for the caller, and
// the rest are still read.
std::vector<IpRange> parseTrustedProxies(std::string_view text,
                                         std::vector<std::string>& rejected) {
    std::vector<IpRange> ranges;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view entry = trimBlanks(text.substr(0, comma), kWhitespace);
        // Blank entries, as in "a,,b" or after a trailing comma, are skipped and not reported.
        if (!entry.empty()) {
            if (auto range = parseRange(entry)) {
                ranges.push_back(std::move(*range));
            } else {
                rejected.emplace_back(entry);
            }
        }
        // Tested after the entry is handled, so the last one, which no comma follows, is not lost.
        if (comma == std::string_view::npos) {
            return ranges;
        }
        text.remove_prefix(comma + 1);
    }
}

std::vector<IpRange> defaultTrustedProxies() {
    // Needed for the call only: both entries of the literal parse, so nothing lands here.
    std::vector<std::string> rejected;
    return parseTrustedProxies("127.0.0.0/8,::1", rejected);
}

// Unmapped just as `parseRange` does with its entries, so both sides have the same form. With no
// ranges, the answer is false.
bool isTrusted(const std::vector<IpRange>& ranges, const boost::asio::ip::address& address) {
    const AddressBytes bytes = addressBytes(unmapped(address));
    for (const IpRange& range : ranges) {
        if (inRange(range, bytes)) {
            return true;
        }
    }
    return false;
}

std::string hostPortText(const boost::asio::ip::address& address, std::uint16_t port) {
    std::string text;
    if (address.is_v4()) {
        appendDottedQuad(text, address.to_v4().to_bytes());
    } else {
        // The brackets keep the address's colons apart from the port's, which is what lets
        // `splitHost` undo this: "[::1]:8080".
        text = "[" + address.to_string() + "]";
    }
    text.push_back(':');
    appendDecimal(text, port);
    return text;
}

std::optional<boost::asio::ip::tcp::endpoint> ipEndpoint(const sockaddr_storage& storage,
                                                         socklen_t size) {
    // Other families, such as a Unix socket's, have no address and port to give.
    if (storage.ss_family != AF_INET && storage.ss_family != AF_INET6) {
        return std::nullopt;
    }
    boost::asio::ip::tcp::endpoint endpoint;
    // Capped at the endpoint's room, as `sockaddr_storage` is larger. The copied family field then
    // tells the endpoint whether it is IPv4 or IPv6.
    std::memcpy(endpoint.data(), &storage, std::min<std::size_t>(size, endpoint.capacity()));
    return endpoint;
}

std::string_view forwardedClient(std::string_view realIp, std::string_view forwardedFor) {
    if (const std::string_view real = trimBlanks(realIp, kWhitespace); !real.empty()) {
        return real;
    }
    return trimBlanks(forwardedFor.substr(0, forwardedFor.find(',')), kWhitespace);
}

std::string_view clientAddress(std::string_view realIp, std::string_view forwardedFor,
                               std::string_view peer, bool peerTrusted) {
    // The forwarded values count only when the peer is a trusted proxy. If it named no client, the
    // peer's own address is used below.
    if (peerTrusted) {
        if (const std::string_view named = forwardedClient(realIp, forwardedFor); !named.empty()) {
            return named;
        }
    }
    // Compared before `splitHost`, which expects a host and port; the name is returned as it
    // stands.
    if (peer == kUnixPeer) {
        return kUnixPeer;
    }
    // Empty when the peer's text has no usable host and port. The views returned here last only as
    // long as the texts passed in.
    return splitHost(trimBlanks(peer, kWhitespace)).value_or(std::string_view{});
}

bool isLoopbackPeer(std::string_view peer) {
    const std::optional<std::string_view> host = splitHost(peer);
    if (!host) return false;
    boost::system::error_code error;
    // Parses and does not resolve: "localhost:80" gives an error and so false.
    const boost::asio::ip::address address =
        boost::asio::ip::make_address(std::string(*host), error);
    return !error && unmapped(address).is_loopback();
}

}  // namespace murla
