// The matcher reads the text one unit at a time, a unit being a raw byte or one
// escape, and compares what the unit stands for with the secret's next bytes. That
// covers every mixture of forms without building them; the failed states are
// remembered, so an ambiguous text (a raw % that could also open an escape) costs at
// most one visit per state.

#include "token/redact.h"

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "text/ascii.h"
#include "token/token_keeper.h"

namespace murla {
namespace {

constexpr std::string_view kMark = "[redacted]";

// What one unit of the text stands for: up to four bytes, and its length in the text.
struct Unit {
    std::array<char, 4> bytes{};
    std::size_t size = 0;
    std::size_t length = 0;
};

// The value of `count` hex digits at `at`, or -1.
long hexAt(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return -1;
    long value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

Unit utf8Unit(std::uint32_t point, std::size_t length) {
    Unit unit;
    unit.length = length;
    auto put = [&unit](std::uint32_t byte) { unit.bytes[unit.size++] = static_cast<char>(byte); };
    if (point < 0x80) {
        put(point);
    } else if (point < 0x800) {
        put(0xC0 | (point >> 6));
        put(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        put(0xE0 | (point >> 12));
        put(0x80 | ((point >> 6) & 0x3F));
        put(0x80 | (point & 0x3F));
    } else {
        put(0xF0 | (point >> 18));
        put(0x80 | ((point >> 12) & 0x3F));
        put(0x80 | ((point >> 6) & 0x3F));
        put(0x80 | (point & 0x3F));
    }
    return unit;
}

Unit byteUnit(char byte, std::size_t length) {
    Unit unit;
    unit.bytes[0] = byte;
    unit.size = 1;
    unit.length = length;
    return unit;
}

std::optional<Unit> jsonEscape(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size()) return std::nullopt;
    switch (text[at + 1]) {
        case '"':
        case '\\':
        case '/':
            return byteUnit(text[at + 1], 2);
        case 'b':
            return byteUnit('\b', 2);
        case 'f':
            return byteUnit('\f', 2);
        case 'n':
            return byteUnit('\n', 2);
        case 'r':
            return byteUnit('\r', 2);
        case 't':
            return byteUnit('\t', 2);
        case 'u':
            break;
        default:
            return std::nullopt;
    }
    const long high = hexAt(text, at + 2, 4);
    if (high < 0 || (high >= 0xDC00 && high <= 0xDFFF)) return std::nullopt;
    if (high < 0xD800 || high > 0xDBFF) return utf8Unit(static_cast<std::uint32_t>(high), 6);
    if (at + 8 > text.size() || text[at + 6] != '\\' || text[at + 7] != 'u') return std::nullopt;
    const long low = hexAt(text, at + 8, 4);
    if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
    const auto point =
        static_cast<std::uint32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
    return utf8Unit(point, 12);
}

// The readings of the text at `at`: the raw byte, and the escape it may open.
std::size_t unitsAt(std::string_view text, std::size_t at, std::array<Unit, 2>& units) {
    std::size_t count = 0;
    units[count++] = byteUnit(text[at], 1);
    if (text[at] == '+') {
        units[count++] = byteUnit(' ', 1);
    } else if (text[at] == '%') {
        if (const long byte = hexAt(text, at + 1, 2); byte >= 0) {
            units[count++] = byteUnit(static_cast<char>(byte), 3);
        }
    } else if (text[at] == '\\') {
        if (const auto unit = jsonEscape(text, at)) units[count++] = *unit;
    }
    return count;
}

struct Matcher {
    std::string_view text;
    std::string_view secret;
    std::unordered_set<std::uint64_t> failed;  // (text position, secret position)

    // Where an occurrence that has matched secret[0, done) at `at` ends, if it does.
    std::optional<std::size_t> endFrom(std::size_t at, std::size_t done) {
        if (done == secret.size()) return at;
        if (at >= text.size()) return std::nullopt;
        const std::uint64_t state = (static_cast<std::uint64_t>(at) << 32) | done;
        if (done > 0 && failed.contains(state)) return std::nullopt;
        std::array<Unit, 2> units;
        const std::size_t count = unitsAt(text, at, units);
        for (std::size_t i = 0; i < count; ++i) {
            const Unit& unit = units[i];
            if (secret.substr(done, unit.size) != std::string_view(unit.bytes.data(), unit.size)) {
                continue;
            }
            if (const auto end = endFrom(at + unit.length, done + unit.size)) return end;
        }
        if (done > 0) failed.insert(state);
        return std::nullopt;
    }
};

}  // namespace

std::string redactSecret(std::string_view text, std::string_view secret) {
    std::string out;
    if (secret.empty()) {
        out.assign(text);
        return out;
    }
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        Matcher matcher{text, secret, {}};
        if (const auto end = matcher.endFrom(at, 0)) {
            out.append(kMark);
            at = *end;
        } else {
            out.push_back(text[at]);
            ++at;
        }
    }
    return out;
}

// The secret leaves the process in the request body only: never echoed into the log,
// whether it comes back in an error text or in a provider's reply.
std::string withoutSecret(const TokenKeeper& keeper, std::string text) {
    return redactSecret(text, keeper.clientSecret);
}

}  // namespace murla
