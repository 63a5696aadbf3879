#pragma once
// Characters of the protocols' grammars: hex digits and HTTP tokens.

#include <string_view>

namespace murla {

// The value of a hex digit of either case; -1 for any other character.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool isHexDigit(char c) {
    return hexValue(c) >= 0;
}

// A character of an HTTP token (RFC 9110 section 5.6.2): methods, field names, and the
// names of settings that become header fields.
constexpr bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace murla
