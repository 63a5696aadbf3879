#pragma once
// The application's settings, with the parsers of those that have a form of their own.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/net/listen.h"
#include "service/access_rules.h"
#include "text/result.h"

namespace murla {

// MURLA_REQUIRE_HEADER: a header name and the exact value a request must carry.
struct RequiredHeader {
    std::string name;
    std::string value;
};

// "Name: value": an HTTP header name, a colon, then the value with the blanks and tabs
// around it dropped. The value must not be empty and holds no control character.
std::optional<RequiredHeader> parseRequiredHeader(std::string_view text);

// MURLA_ADMIN_ADDRESS: "host:port" with localhost, an IPv4 address or a bracketed IPv6
// address, and a decimal port 0 to 65535; the failure says why it is not. Never every
// interface: the admin port is for the operators.
Result<ListenAddress> parseAdminAddress(std::string_view text);

// The application's settings, read once at start; none is off.
struct ServiceSettings {
    std::optional<ListenAddress> adminAddress{};     // MURLA_ADMIN_ADDRESS
    std::optional<RequiredHeader> requiredHeader{};  // MURLA_REQUIRE_HEADER
    // MURLA_RENEW_ENDPOINT=1: clients may report a token the provider refused, and the
    // operator may force a renewal on the admin port.
    bool renewEndpoint = false;
    // MURLA_ADMIN_RENEW_FROM_ANY=1: the admin port's POST /renew answers every peer, not
    // only loopback ones.
    bool adminRenewFromAny = false;
    // MURLA_RENEW_MIN_INTERVAL: the least time between two renewals caused by reports,
    // per credential; 0 is no bound.
    std::chrono::seconds renewMinInterval{60};
    std::optional<AccessRules> accessRules{};  // MURLA_ALLOWED_USERS, MURLA_ALLOWED_GROUPS
    std::string auditLog{};                    // MURLA_AUDIT_LOG: a path, "-", or "" for none
    // Some credential has a sink (MURLA_SINK, MURLA_CREDENTIAL_<NAME>_SINK): the metrics
    // count its failures.
    bool sinks = false;
    // MURLA_WAIT_FOR_CHANGE=1: ETags, If-None-Match and requests that wait for a change.
    bool waitForChange = false;
    std::size_t maxWaiters = 10'000;  // MURLA_MAX_WAITERS
};

}  // namespace murla
