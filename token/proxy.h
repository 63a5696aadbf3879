#pragma once
// Which proxy, if any, carries a request to an https host, decided from the
// environment's proxy variables alone.

#include <functional>
#include <string>
#include <string_view>

namespace murla {

// Looks up one environment variable; an unset variable reads as empty.
using EnvironmentLookup = std::function<std::string(const char* name)>;

// Whether a NO_PROXY-style list exempts host:port. The list is comma-separated; blanks
// around entries are ignored, "*" exempts every host, "name" exempts the name and its
// subdomains, ".name" (or "*.name") its subdomains only, and "name:port" only that
// port. Names are compared without regard to ASCII case.
bool exemptFromProxy(std::string_view noProxy, std::string_view host, int port);

// The proxy URL for https://host:port, or empty for a direct connection: HTTPS_PROXY
// (or https_proxy), else HTTP_PROXY (or http_proxy), unless NO_PROXY (or no_proxy)
// exempts the host. A value without a scheme names an http proxy.
std::string chooseProxy(std::string_view host, int port, const EnvironmentLookup& lookup);

}  // namespace murla
