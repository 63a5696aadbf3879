#pragma once
// What the frame reads from the process's surroundings.

#include <optional>
#include <string>

namespace murla {

// What the frame takes from the process's surroundings, read once at start. The texts
// are the variables' values as set; an empty one is read as unset. Every member has an
// initializer, so that a designated initializer may name only the ones it sets.
struct FrameSettings {
    std::optional<std::string> trustedProxies{};  // TRUSTED_PROXIES; set but empty trusts no one
    std::string headerTimeout{};                  // MURLA_HEADER_TIMEOUT
    std::string keepAliveTimeout{};               // MURLA_KEEPALIVE_TIMEOUT
    std::string sendTimeout{};                    // MURLA_SEND_TIMEOUT
    std::string bodyTimeout{};                    // MURLA_BODY_TIMEOUT
    std::string stopTimeout{};                    // MURLA_STOP_TIMEOUT: unset is no orderly stop
    std::string journalStream{};                  // JOURNAL_STREAM
    std::string port{};                           // PORT
    std::string listenAddress{};                  // MURLA_LISTEN_ADDRESS
    std::string socketMode{};                     // MURLA_SOCKET_MODE
    std::string socketGroup{};                    // MURLA_SOCKET_GROUP
    std::string accessLogBuffered{};              // MURLA_ACCESS_LOG_BUFFERED: "1" is on
};

}  // namespace murla
