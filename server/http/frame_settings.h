#pragma once
// What the frame takes from the process's surroundings, read once at start (by
// startup/settings.cpp) into the values the frame uses.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "server/net/client_address.h"

namespace murla {

// Each member's initializer is its value when its variable is unset, so that a
// designated initializer may name only the ones it sets.
struct FrameSettings {
    // Zero is no limit. A renewal in progress is never cut: neither runs while a
    // request is being handled.
    std::chrono::seconds headerTimeout{60};     // MURLA_HEADER_TIMEOUT: reading one head
    std::chrono::seconds keepAliveTimeout{75};  // MURLA_KEEPALIVE_TIMEOUT: idle between requests
    std::chrono::seconds sendTimeout{60};  // MURLA_SEND_TIMEOUT: between two writes of an answer
    std::chrono::seconds bodyTimeout{60};  // MURLA_BODY_TIMEOUT: a body, whole
    // MURLA_STOP_TIMEOUT: how long an orderly stop waits for the answers in progress;
    // none is no orderly stop (the signals keep their default action).
    std::optional<std::chrono::seconds> stopTimeout{};
    // TRUSTED_PROXIES: set, even to the empty text, it is the whole list.
    std::vector<IpRange> trustedProxies = defaultTrustedProxies();
    // Its entries that are neither an address nor a range, each a debug notice.
    std::vector<std::string> ignoredProxies{};
    std::string journalStream{};  // JOURNAL_STREAM
    std::string port{};           // PORT for `run`: "" is 8080
    std::string listenAddress{};  // MURLA_LISTEN_ADDRESS for `run`: "" is every interface
    // For a listen address "unix:<path>": MURLA_SOCKET_MODE, and MURLA_SOCKET_GROUP
    // (none keeps the process's group).
    std::uint32_t socketMode = 0660;
    std::optional<std::uint32_t> socketGroup{};
    // MURLA_ACCESS_LOG_BUFFERED ("1"): a loop's lines of one turn go out in one write.
    bool accessLogBuffered = false;
    // MURLA_ACCESS_LOG_FORMAT: the text line, or one JSON object a line.
    logging::LogFormat accessLogFormat = logging::LogFormat::Text;
    // MURLA_IO_THREADS (1-256): none is one per CPU the process may use.
    std::optional<int> ioThreads{};
};

}  // namespace murla
