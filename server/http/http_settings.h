#pragma once
// What the HTTP layer takes from the process's surroundings, read once at start into
// the values it uses.

#include <chrono>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "server/net/client_address.h"

namespace murla {

// Each member's initializer is its value when its variable is unset, so that a
// designated initializer may name only the ones it sets.
struct HttpSettings {
    // Zero is no limit. A renewal in progress is never cut: neither runs while a
    // request is being handled.
    std::chrono::seconds headerTimeout{60};     // MURLA_HEADER_TIMEOUT: reading one head
    std::chrono::seconds keepAliveTimeout{75};  // MURLA_KEEPALIVE_TIMEOUT: idle between requests
    std::chrono::seconds sendTimeout{60};  // MURLA_SEND_TIMEOUT: between two writes of an answer
    std::chrono::seconds bodyTimeout{60};  // MURLA_BODY_TIMEOUT: a body, whole
    // TRUSTED_PROXIES: set, even to the empty text, it is the whole list.
    std::vector<IpRange> trustedProxies = defaultTrustedProxies();
    // Its entries that are neither an address nor a range, each a debug notice.
    std::vector<std::string> ignoredProxies{};
    // MURLA_ACCESS_LOG_BUFFERED ("1"): a loop's lines of one turn go out in one write.
    bool accessLogBuffered = false;
    // MURLA_ACCESS_LOG_FORMAT: the text line, or one JSON object a line.
    logging::LogFormat accessLogFormat = logging::LogFormat::Text;
};

}  // namespace murla
