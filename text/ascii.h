#pragma once
// Characters of the protocols' grammars: hex digits, HTTP tokens, controls and
// percent escapes.

#include <array>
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

// A C0 control byte or DEL: what must not reach a log line, a header or a terminal raw.
constexpr bool isAsciiControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// A byte as "%XY", in upper-case hex: the escape of URL paths, forms and the access log.
constexpr std::array<char, 3> percentEscape(unsigned char byte) {
    constexpr char kHex[] = "0123456789ABCDEF";
    return {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
}

}  // namespace murla
