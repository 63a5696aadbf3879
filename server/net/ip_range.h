#pragma once
// An address or a CIDR range, as the trusted proxies are listed.

#include <cstdint>
#include <vector>

namespace murla {

// IPv4 ranges are held as IPv4 (4 bytes).
struct IpRange {
    std::vector<std::uint8_t> bytes;
    int prefixBits = 0;
};

// The proxies trusted when TRUSTED_PROXIES is unset: 127.0.0.0/8 and ::1.
std::vector<IpRange> defaultTrustedProxies();

}  // namespace murla
