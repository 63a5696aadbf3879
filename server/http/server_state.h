#pragma once
// What a server holds for the frame: the streams it writes to, the settings taken at
// start, and the routes by method and path.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/http/routing.h"
#include "server/http/server.h"

namespace murla {

// An address or CIDR range; IPv4 ranges are held as IPv4 (4 bytes).
struct IpRange {
    std::vector<std::uint8_t> bytes;
    int prefixBits = 0;
};

struct ServerState {
    ServerStreams streams;
    // Zero is no limit. A renewal in progress is never cut: neither runs while a
    // request is being handled.
    std::chrono::seconds headerTimeout{60};     // MURLA_HEADER_TIMEOUT: reading one head
    std::chrono::seconds keepAliveTimeout{75};  // MURLA_KEEPALIVE_TIMEOUT: idle between requests
    std::chrono::seconds sendTimeout{60};  // MURLA_SEND_TIMEOUT: between two writes of an answer
    std::chrono::seconds bodyTimeout{60};  // MURLA_BODY_TIMEOUT: between two reads of a body
    bool terminal = false;                 // the access log's one terminal test of `streams.out`
    // The streams that are the journal (JOURNAL_STREAM): their lines lead with a priority.
    bool journalOut = false;
    bool journalErr = false;
    // MURLA_ACCESS_LOG_BUFFERED: a loop's lines of one turn go out in one write.
    bool accessLogBuffered = false;
    std::vector<IpRange> trustedProxies;
    std::string port;         // PORT for `run`: "" is 8080
    std::string listenHost;   // MURLA_LISTEN_ADDRESS for `run`: "" is every interface
    std::string socketMode;   // MURLA_SOCKET_MODE, for a listen host "unix:<path>"
    std::string socketGroup;  // MURLA_SOCKET_GROUP, likewise
    RouteTables routes;       // filled by addRoute
    // MURLA_STOP_TIMEOUT: how long an orderly stop waits for the answers in progress;
    // none is no orderly stop (the signals keep their default action).
    std::optional<std::chrono::seconds> stopTimeout;
};

}  // namespace murla
