#pragma once
// Starting build/murla for the reliability tests: a fresh working directory, the fake
// OAuth service as its provider, release mode (no debug notices), a free port.

#include <string>
#include <utility>
#include <vector>

#include "fake_oauth.h"
#include "process.h"

namespace murla::test {

// A stored token that expired long ago, so that the start fetches and every request
// renews.
inline const std::string kExpiredTokenFile =
    R"({"access_token":"old-token","expires_in":1,"refresh_token":"old-refresh",)"
    R"("BaseTime":"2020-01-01T00:00:00Z","ExpiresTime":"2020-01-01T00:00:01Z"})";

struct MurlaRun {
    int port = 0;
    Child child;
};

inline std::vector<std::pair<std::string, std::string>> murlaEnv(const FakeOAuth& fake, int port) {
    return baseEnv({{"CLIENT_ID", "reliability-id"},
                    {"CLIENT_SECRET", "reliability-secret"},
                    {"PORT", std::to_string(port)},
                    {"MURLA_MODE", "release"},
                    {"HTTPS_PROXY", fake.proxyUrl()},
                    {"SSL_CERT_FILE", fake.caFile()}});
}

// Runs murla itself, or `wrapper` (a shell command line that ends by exec'ing the
// binary named by $MURLA) when the test needs a namespace or closed descriptors.
inline MurlaRun startMurla(const FakeOAuth& fake, const std::string& workDir,
                           const std::string& wrapper = {}) {
    const int port = freePort();
    ProcessOptions options;
    options.env = murlaEnv(fake, port);
    options.workDir = workDir;
    if (wrapper.empty()) return MurlaRun{port, start(murlaBinary(), options)};
    options.env.emplace_back("MURLA", murlaBinary());
    options.env.emplace_back("WORK", workDir);
    options.args = {"-c", wrapper};
    return MurlaRun{port, start("/bin/sh", options)};
}

}  // namespace murla::test
