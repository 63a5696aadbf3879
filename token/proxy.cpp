#include "token/proxy.h"

#include <boost/beast/core/string.hpp>
#include <cstdlib>

#include "text/blanks.h"

namespace murla {
namespace {

// Splits "name:port" or "[v6]:port"; a bare IPv6 address keeps all its colons.
std::string_view splitPort(std::string_view entry, std::string_view& port) {
    port = {};
    if (entry.starts_with('[')) {
        const auto close = entry.find(']');
        if (close == std::string_view::npos) return entry;
        // For "[::1]:" close + 2 equals the size, which substr allows; the port stays empty and so
        // restricts nothing.
        if (entry.size() > close + 1 && entry[close + 1] == ':') port = entry.substr(close + 2);
        return entry.substr(1, close - 1);
    }
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) {
        return entry;
    }
    port = entry.substr(colon + 1);
    return entry.substr(0, colon);
}

bool entryExempts(std::string_view entry, std::string_view host, int port) {
    if (entry == "*") return true;
    std::string_view entryPort;
    std::string_view name = splitPort(entry, entryPort);
    // Compared as text, so 0443 does not match port 443.
    if (!entryPort.empty() && entryPort != std::to_string(port)) return false;
    bool subdomainsOnly = false;
    if (name.starts_with("*.")) {
        name.remove_prefix(2);
        subdomainsOnly = true;
    } else if (name.starts_with('.')) {
        name.remove_prefix(1);
        subdomainsOnly = true;
    }
    // Left empty by "." or "*.", the name would otherwise match any host ending in a dot.
    if (name.empty()) return false;
    if (!subdomainsOnly && boost::beast::iequals(host, name)) return true;
    // The size test comes first, or the index would wrap around. For api.example.com (15) and
    // example.com (11) the index is 3, the dot; requiring it keeps badexample.com from matching.
    return host.size() > name.size() && host[host.size() - name.size() - 1] == '.' &&
           boost::beast::iequals(host.substr(host.size() - name.size()), name);
}

std::string firstSet(const EnvironmentLookup& lookup, const char* upper, const char* lower) {
    std::string value = lookup(upper);
    // A variable set to nothing counts as unset, so the second name is still tried.
    return value.empty() ? lookup(lower) : value;
}

}  // namespace

bool exemptFromProxy(std::string_view noProxy, std::string_view host, int port) {
    while (!noProxy.empty()) {
        const auto comma = noProxy.find(',');
        // After the last comma, npos as the length takes the whole rest.
        const std::string_view entry = trimBlanks(noProxy.substr(0, comma));
        if (!entry.empty() && entryExempts(entry, host, port)) return true;
        if (comma == std::string_view::npos) break;
        noProxy.remove_prefix(comma + 1);
    }
    return false;
}

std::string chooseProxy(std::string_view host, int port, const EnvironmentLookup& lookup) {
    std::string proxy = firstSet(lookup, "HTTPS_PROXY", "https_proxy");
    if (proxy.empty()) proxy = firstSet(lookup, "HTTP_PROXY", "http_proxy");
    if (proxy.empty()) return {};
    if (exemptFromProxy(firstSet(lookup, "NO_PROXY", "no_proxy"), host, port)) return {};
    if (proxy.find("://") == std::string::npos) proxy.insert(0, "http://");
    return proxy;
}

}  // namespace murla
