/*
 * Scans captured output line by line for tests that check what was logged. parsePlainLog finds the
 * fields by plain text search rather than with a full key=value parser, and hands a quoted msg to
 * unquote, which decodes its escapes through hexValue and appendUtf8. Nothing is kept between
 * calls, and the returned strings are copies that don't depend on the input.
 */
#pragma once
// Reads the service's plain log lines (time="..." level=... msg="..." ) back into
// their level and message, undoing the quoting of the msg value.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace murla::test {

struct LogLine {
    std::string level;
    std::string message;
    friend bool operator==(const LogLine&, const LogLine&) = default;
};

namespace plain_log_detail {

// Returns -1 for a character that is not a hex digit.
inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point in one to four bytes, chosen by its size: the lead byte holds the top
// bits, each later byte six more. For example, 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC.
inline void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// `text` starts just after the opening quote; returns the unquoted value.
inline std::string unquote(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') break;
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (c != '\\' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        const char e = text[++i];
        // Starts with i on the escape letter and leaves it on the last digit read, so the outer
        // loop's increment moves to the next character. Text that ends early gives a shorter
        // number.
        const auto hexRun = [&](std::size_t digits) {
            std::uint32_t value = 0;
            for (std::size_t k = 0; k < digits && i + 1 < text.size(); ++k) {
                value = value * 16 + static_cast<std::uint32_t>(hexValue(text[++i]));
            }
            return value;
        };
        switch (e) {
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'v':
                out += '\v';
                break;
            case 'x':
                out += static_cast<char>(hexRun(2));
                break;
            case 'u':
                appendUtf8(out, hexRun(4));
                break;
            case 'U':
                appendUtf8(out, hexRun(8));
                break;
            // Covers \" and \\, which stand for the character after the backslash.
            default:
                out += e;
                break;
        }
    }
    return out;
}

}  // namespace plain_log_detail

// Every line of `output` that carries a level; other lines are skipped.
inline std::vector<LogLine> parsePlainLog(std::string_view output) {
    std::vector<LogLine> lines;
    while (!output.empty()) {
        const auto end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        // The last line may lack a line end; taking the whole rest then ends the loop.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        const auto level = line.find(" level=");
        if (!line.starts_with("time=\"") || level == std::string_view::npos) continue;
        LogLine parsed;
        // The 7 is the length of " level=". With no later space, levelEnd is npos and substr stops
        // at the end of the line.
        const auto levelEnd = line.find(' ', level + 7);
        parsed.level = std::string(line.substr(level + 7, levelEnd - (level + 7)));
        // Searching from the level onwards means msg is found only after it; a line without msg
        // keeps an empty message.
        const auto msg = line.find(" msg=", level);
        if (msg != std::string_view::npos) {
            const std::string_view value = line.substr(msg + 5);
            parsed.message = value.starts_with('"') ? plain_log_detail::unquote(value.substr(1))
                                                    : std::string(value.substr(0, value.find(' ')));
        }
        lines.push_back(std::move(parsed));
    }
    return lines;
}

}  // namespace murla::test
