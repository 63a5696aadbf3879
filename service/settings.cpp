// The readers of the opt-in settings of the application.

#include "service/settings.h"

#include <algorithm>
#include <string>

#include "server/net/listen.h"
#include "text/ascii.h"
#include "text/blanks.h"
#include "text/decimal.h"

namespace murla {

// Splits at the first colon, so the value may hold more of them: "X-Key: a:b" gives the name
// "X-Key" and the value "a:b". Only the value is trimmed. A blank before the colon stays in the
// name and fails the token check, as "X-Key : a" does.
std::optional<RequiredHeader> parseRequiredHeader(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    const std::string_view name = text.substr(0, colon);
    const std::string_view value = trimBlanks(text.substr(colon + 1));
    // The value is checked after trimming, so one made of blanks alone counts as empty. A tab
    // inside it passes; other ASCII control characters, line ends among them, do not.
    if (!std::all_of(name.begin(), name.end(), isTokenChar) || value.empty() ||
        std::any_of(value.begin(), value.end(),
                    [](char c) { return isAsciiControl(c) && c != '\t'; })) {
        return std::nullopt;
    }
    return RequiredHeader{std::string(name), std::string(value)};
}

Result<ListenAddress> parseAdminAddress(std::string_view text) {
    static constexpr HostPortForm kAdminForm{
        .atLastColon = true,
        .anyInterface = false,
        .versionByBrackets = true,
        .serviceNames = false,
        .noPort = "no port",
        .badHost = "the host must be localhost, an IPv4 address or an IPv6 address in brackets",
        .badPort = "the port must be a decimal number from 0 to 65535",
        .unknownPort = {},
    };
    return parseHostPort(text, kAdminForm);
}

}  // namespace murla
