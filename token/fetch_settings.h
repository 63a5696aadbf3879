#pragma once
// Where every fetch goes, and what it takes from the process's surroundings.

#include <string>
#include <string_view>

namespace murla {

// Where every fetch goes: the token service's host and port.
inline constexpr std::string_view kTokenHost = "aip.baidubce.com";
inline constexpr int kTokenPort = 443;

// What every fetch takes from the process's surroundings, read once at start.
struct FetchSettings {
    // The proxy to kTokenHost as chooseProxy picks it from the proxy variables; empty
    // for a direct connection.
    std::string proxy{};
    std::string certFile{};  // SSL_CERT_FILE
    std::string certDir{};   // SSL_CERT_DIR
};

}  // namespace murla
