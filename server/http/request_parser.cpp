// The request grammar the parser does not check itself: the Host value, an empty line
// before the request line, and a line the parser would wait behind for ever (a head
// line on a bare line feed, a chunk line that is not well formed at its end).

#include "server/http/request_parser.h"

#include <array>
#include <boost/beast/core/string.hpp>

#include "text/ascii.h"
#include "text/blanks.h"

namespace murla {
namespace {

constexpr bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

constexpr bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Looked up in a table: every request's Host value passes here byte by byte.
constexpr std::array<bool, 256> kUnreservedOrSubDelim = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<std::size_t>(c)] =
            isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c));
    }
    for (const char c : std::string_view("-._~!$&'()*+,;=")) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}();

bool isUnreservedOrSubDelim(char c) {
    return kUnreservedOrSubDelim[static_cast<unsigned char>(c)];
}

// A target's characters, also looked up: the request line's target passes byte by byte.
constexpr std::array<bool, 256> kTargetChar = [] {
    std::array<bool, 256> table = kUnreservedOrSubDelim;
    for (const char c : std::string_view(":@/?%[]")) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}();

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// A reg-name or the inside of an IP literal: the characters it may hold, each escape whole.
bool isHostText(std::string_view text, bool literal) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && !literal) {
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
                return false;
            }
            i += 2;
        } else if (c == '\0' || !(isUnreservedOrSubDelim(c) || (literal && c == ':'))) {
            return false;
        }
    }
    return true;
}

void skipBlanks(std::string_view& text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
}

// One token or quoted string at the front of `text`, taken off it; false if there is none.
bool takeExtensionValue(std::string_view& text) {
    if (text.empty() || text.front() != '"') {
        std::size_t length = 0;
        while (length < text.size() && isTokenChar(text[length]))
            ++length;
        text.remove_prefix(length);
        return length > 0;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            text.remove_prefix(i + 1);
            return true;
        }
        if (c == '\\') {
            if (++i == text.size()) return false;
            const auto quoted = static_cast<unsigned char>(text[i]);
            if (quoted < 0x20 ? quoted != '\t' : quoted == 0x7f) return false;
        } else if (c < 0x20 ? c != '\t' : c == 0x7f) {
            return false;
        }
    }
    return false;
}

// chunk-size, then any number of extensions: `;` name, and `=` value when it has one.
bool isChunkLine(std::string_view line) {
    std::size_t digits = 0;
    while (digits < line.size() && isHexDigit(line[digits]))
        ++digits;
    if (digits == 0) return false;
    line.remove_prefix(digits);
    for (;;) {
        skipBlanks(line);
        if (line.empty()) return true;
        if (line.front() != ';') return false;
        line.remove_prefix(1);
        skipBlanks(line);
        std::size_t name = 0;
        while (name < line.size() && isTokenChar(line[name]))
            ++name;
        if (name == 0) return false;
        line.remove_prefix(name);
        skipBlanks(line);
        if (!line.empty() && line.front() == '=') {
            line.remove_prefix(1);
            skipBlanks(line);
            if (!takeExtensionValue(line)) return false;
        }
    }
}

}  // namespace

bool isValidHost(std::string_view value) {
    std::string_view host = value;
    std::string_view port;
    bool literal = false;
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        port = host.substr(close + 1);
        host = host.substr(1, close - 1);
        literal = true;
        if (!port.empty() && port.front() != ':') return false;
    } else {
        const std::size_t colon = host.find(':');
        port = colon == std::string_view::npos ? std::string_view{} : host.substr(colon);
        host = host.substr(0, colon);
    }
    if (!port.empty()) port.remove_prefix(1);
    for (const char c : port) {
        if (!isDigit(c)) return false;
    }
    return isHostText(host, literal);
}

std::size_t emptyLineLength(std::string_view data) {
    if (data.starts_with("\r\n")) return 2;
    if (data.starts_with("\n")) return 1;
    return 0;
}

bool isValidTarget(std::string_view target) {
    for (const char c : target) {
        if (!kTargetChar[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

std::size_t laterMinorVersionAt(std::string_view data) {
    const std::size_t end = data.find("\r\n");
    constexpr std::string_view kMajor = " HTTP/1.";
    if (end == std::string_view::npos || end < kMajor.size() + 1) return 0;
    const char minor = data[end - 1];
    return data.substr(end - 1 - kMajor.size(), kMajor.size()) == kMajor && minor >= '2' &&
                   minor <= '9'
               ? end - 1
               : 0;
}

bool namesOtherCoding(std::string_view value) {
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        std::string_view coding = value.substr(0, comma);
        coding = trimBlanks(coding.substr(0, coding.find(';')));
        if (!coding.empty() && !boost::beast::iequals(coding, "chunked")) return true;
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    }
    return false;
}

bool holdsBareLineFeed(std::string_view pending, std::size_t from) {
    for (std::size_t at = pending.find('\n', from); at != std::string_view::npos;
         at = pending.find('\n', at + 1)) {
        if (at == 0 || pending[at - 1] != '\r') return true;
    }
    return false;
}

bool chunkLineIsStuck(std::string_view pending) {
    // The line feed ending the previous chunk's data comes before the next size.
    if (pending.starts_with("\r\n")) pending.remove_prefix(2);
    const std::size_t end = pending.find('\n');
    if (end == std::string_view::npos) return false;
    return end == 0 || pending[end - 1] != '\r' || !isChunkLine(pending.substr(0, end - 1));
}

}  // namespace murla
