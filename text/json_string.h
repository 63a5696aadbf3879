#pragma once
// The JSON string form used everywhere the service writes JSON.

#include <string>
#include <string_view>

namespace murla {

// Appends `text` as a JSON string, quotes included: \" \\ \n \r \t, other controls and
// < > & as \u00xx, U+2028/U+2029 escaped, invalid bytes as \ufffd, the rest raw UTF-8.
void appendJsonString(std::string& out, std::string_view text);

// The escape that a JSON string and a quoted log value both give a character (\" \\ \n
// \r \t); empty for any other, which each writes by rules of its own.
constexpr std::string_view shortEscape(char32_t c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return {};
    }
}

// Appends the low `digits` hex digits of `value`, in lower case.
void appendHexDigits(std::string& out, char32_t value, int digits);

}  // namespace murla
