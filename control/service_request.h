#pragma once
// One HTTP/1.1 request to the running service, on a connection of its own: to the
// address or Unix socket its settings name, as any local client would ask.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/net/listen.h"

namespace murla::control {

// Where to connect: a TCP address, or a Unix socket's path when `unixPath` is set.
struct ServicePlace {
    ListenAddress tcp{};
    std::string unixPath{};
};

// The place a listener at `address` is reached at from this host: its own address,
// or loopback for one that listens on every interface or on localhost.
ServicePlace reachableAt(const ListenAddress& address);

struct ServiceRequest {
    std::string method = "GET";
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::chrono::seconds limit{10};  // for the whole exchange
};

struct ServiceAnswer {
    int status = 0;
    std::string body;
};

// The answer, or why there is none: `notRunning` when nothing listens there (refused,
// no socket file), `noAnswer` when no whole answer came within the limit.
struct ServiceExchange {
    std::optional<ServiceAnswer> answer{};
    std::string failure{};
    bool notRunning = false;
    bool noAnswer = false;
};

ServiceExchange askService(const ServicePlace& place, const ServiceRequest& request);

// The place as a person reads it: "127.0.0.1:8080", "[::1]:8080" or "unix:/path".
std::string placeText(const ServicePlace& place);

}  // namespace murla::control
