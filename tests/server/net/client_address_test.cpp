// The client address: forwarded headers and the proxies trusted to send them.

#include "server/net/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace murla {
namespace {

struct ClientCase {
    std::string_view name;
    std::string_view realIp;
    std::string_view forwardedFor;
    std::string_view peer;
    // Decided by the caller and handed in; clientAddress is not given the proxy ranges.
    bool trusted;
    std::string_view client;
};

TEST(ClientAddress, ForwardedHeadersOnlyFromTrustedPeers) {
    const ClientCase cases[] = {
        {"real ip trimmed wins over forwarded-for", " 203.0.113.9 ", "198.51.100.1",
         "127.0.0.1:5000", true, "203.0.113.9"},
        {"first forwarded-for entry", "", "198.51.100.1, 10.0.0.1", "127.0.0.1:5000", true,
         "198.51.100.1"},
        {"blank headers fall back to the peer", "  ", " , 10.0.0.1", "127.0.0.1:5000", true,
         "127.0.0.1"},
        {"IPv6 peer without brackets and port", "", "", "[::1]:8080", true, "::1"},
        {"untrusted peer: real ip ignored", "203.0.113.9", "", "192.0.2.7:5000", false,
         "192.0.2.7"},
        {"untrusted peer: forwarded-for ignored", "", "198.51.100.1", "[2001:db8::1]:443", false,
         "2001:db8::1"},
        {"values are not tested for being addresses", "not-an-address", "", "127.0.0.1:1", true,
         "not-an-address"},
        {"a peer that cannot be split is empty", "", "", "no-port", false, ""},
        {"an IPv6 peer without brackets cannot be split", "", "", "::1:80", false, ""},
    };
    for (const ClientCase& c : cases) {
        EXPECT_EQ(clientAddress(c.realIp, c.forwardedFor, c.peer, c.trusted), c.client) << c.name;
    }
}

// make_address throws on text that is no address, so a mistyped case fails its test.
boost::asio::ip::address ip(const char* text) {
    return boost::asio::ip::make_address(text);
}

// The admin port's forced renewal answers these peers alone.
TEST(LoopbackPeer, OnlyLoopbackAddressesOfEitherFamily) {
    const std::pair<std::string_view, bool> cases[] = {
        {"127.0.0.1:40000", true}, {"127.255.0.9:1", true},
        {"[::1]:8082", true},      {"[::ffff:127.0.0.1]:5", true},
        {"10.1.2.3:40000", false}, {"192.0.2.2:8082", false},
        {"[fe80::1]:3", false},    {"[::ffff:10.0.0.1]:5", false},
        {"[::]:1", false},         {"0.0.0.0:1", false},
        {"unix", false},           {"", false},
        {"localhost:80", false},   {"127.0.0.1", false},
    };
    for (const auto& [peer, loopback] : cases) {
        EXPECT_EQ(isLoopbackPeer(peer), loopback) << peer;
    }
}

TEST(TrustedProxies, DefaultIsLoopbackForBothFamilies) {
    const auto ranges = defaultTrustedProxies();
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},    {"127.255.255.254", true},
        {"::1", true},          {"::ffff:127.0.0.1", true},
        {"128.0.0.1", false},   {"10.0.0.1", false},
        {"::2", false},         {"::ffff:10.0.0.1", false},
        {"::127.0.0.1", false},
    };
    for (const auto& [address, trusted] : cases) {
        EXPECT_EQ(isTrusted(ranges, ip(address)), trusted) << address;
    }
}

TEST(TrustedProxies, ListedRangesAndRejectedEntries) {
    std::vector<std::string> rejected;
    const auto ranges = parseTrustedProxies(
        " 10.0.0.0/8, 2001:db8::/32 ,192.168.1.7,,nonsense, 10.0.0.0/33,1.2.3.4/,::1/129,/8, "
        "172.16.0.0/x",
        rejected);
    // Bad entries are reported in their order, trimmed, and do not spoil the good ones beside
    // them.
    EXPECT_EQ(rejected, (std::vector<std::string>{"nonsense", "10.0.0.0/33", "1.2.3.4/", "::1/129",
                                                  "/8", "172.16.0.0/x"}));
    const std::pair<const char*, bool> cases[] = {
        {"10.255.0.1", true},      {"11.0.0.1", false},   {"2001:db8:1::5", true},
        {"2001:db9::", false},     {"192.168.1.7", true}, {"192.168.1.8", false},
        {"::ffff:10.1.1.1", true}, {"127.0.0.1", false},
    };
    for (const auto& [address, trusted] : cases) {
        EXPECT_EQ(isTrusted(ranges, ip(address)), trusted) << address;
    }
    // The list still holds the entries from above, and the final check needs it empty.
    rejected.clear();
    // A prefix length of 0 matches every address, but of its own family only.
    const auto everyV4 = parseTrustedProxies("0.0.0.0/0", rejected);
    EXPECT_TRUE(isTrusted(everyV4, ip("203.0.113.1")));
    EXPECT_FALSE(isTrusted(everyV4, ip("2001:db8::1")));
    EXPECT_TRUE(parseTrustedProxies("", rejected).empty());
    EXPECT_TRUE(rejected.empty());
}

TEST(TrustedProxies, MappedPeersAreIpv4) {
    // The mapped form has to become plain IPv4 to be comparable with IPv4 ranges; other IPv6
    // addresses such as ::1 pass through unchanged.
    EXPECT_EQ(unmapped(ip("::ffff:127.0.0.1")), ip("127.0.0.1"));
    EXPECT_TRUE(unmapped(ip("::ffff:127.0.0.1")).is_v4());
    EXPECT_EQ(unmapped(ip("::1")), ip("::1"));
}

}  // namespace
}  // namespace murla
