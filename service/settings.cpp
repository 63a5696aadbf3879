// The readers of the opt-in settings of the application.

#include "service/settings.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <string>

#include "server/net/listen.h"
#include "text/ascii.h"
#include "text/blanks.h"
#include "text/decimal.h"

namespace murla {

std::optional<RequiredHeader> parseRequiredHeader(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    const std::string_view name = text.substr(0, colon);
    const std::string_view value = trimBlanks(text.substr(colon + 1));
    if (!std::all_of(name.begin(), name.end(), isTokenChar) || value.empty() ||
        std::any_of(value.begin(), value.end(),
                    [](char c) { return isAsciiControl(c) && c != '\t'; })) {
        return std::nullopt;
    }
    return RequiredHeader{std::string(name), std::string(value)};
}

Result<ListenAddress> parseAdminAddress(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return Failure{"no port"};
    }
    std::string_view host = text.substr(0, colon);
    boost::system::error_code error;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        boost::asio::ip::make_address_v6(std::string(host), error);
    } else if (host != kLocalhost) {
        boost::asio::ip::make_address_v4(std::string(host), error);
    }
    if (error) {
        return Failure{
            "the host must be localhost, an IPv4 address or an IPv6 address in brackets"};
    }
    const auto port = parseDecimal(text.substr(colon + 1), 65535);
    if (!port) {
        return Failure{"the port must be a decimal number from 0 to 65535"};
    }
    return ListenAddress{std::string(host), static_cast<std::uint16_t>(*port)};
}

}  // namespace murla
