#include "text/json_string.h"

#include <array>

#include "text/utf8.h"

namespace murla {

namespace {

void appendUnicodeEscape(std::string& out, char32_t value) {
    out += "\\u";
    appendHexDigits(out, value, 4);
}

// Characters that leave the text raw; everything else needs a look. In a table: every
// audit line and JSON answer passes its texts here byte by byte.
constexpr std::array<bool, 256> kPlainAscii = [] {
    std::array<bool, 256> table{};
    for (int byte = 0x20; byte < 0x80; ++byte) {
        table[static_cast<std::size_t>(byte)] =
            byte != '"' && byte != '\\' && byte != '<' && byte != '>' && byte != '&';
    }
    return table;
}();

bool isPlainAscii(unsigned char byte) {
    return kPlainAscii[byte];
}

}  // namespace

void appendHexDigits(std::string& out, char32_t value, int digits) {
    constexpr char kHexDigits[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kHexDigits[(value >> shift) & 0xF];
}

void appendJsonString(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Copy runs of untouched ASCII in one go; most values are nothing else.
        std::size_t run = pos;
        while (run < text.size() && isPlainAscii(static_cast<unsigned char>(text[run])))
            ++run;
        out.append(text, pos, run - pos);
        pos = run;
        if (pos == text.size()) break;

        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            if (const std::string_view escape = shortEscape(byte); !escape.empty()) {
                out += escape;
            } else {
                appendUnicodeEscape(out, byte);  // other controls, < > &
            }
            ++pos;
            continue;
        }

        const CodePoint cp = decodeUtf8(text, pos);
        if (cp.value == kInvalidCodePoint) {
            out += "\\ufffd";
        } else if (cp.value == 0x2028 || cp.value == 0x2029) {
            // Line and paragraph separators end a line in JavaScript source.
            appendUnicodeEscape(out, cp.value);
        } else {
            out.append(text, pos, cp.length);
        }
        pos += cp.length;
    }
    out += '"';
}

}  // namespace murla
