/*
 * Reads unsigned decimals under an upper limit and writes padded ones, counting the minus sign in
 * the width: -5 at width 3 becomes -05.
 */
#include "text/decimal.h"

#include <charconv>

namespace murla {

std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t max) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so nothing wraps: with max 255 and value 25, digit 5 passes
        // because (255 - 5) / 10 is 25, while digit 6 gives 24 and is refused. The first test
        // keeps max - digit from wrapping.
        if (digit > max || value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

namespace detail {

void appendDecimalMagnitude(std::string& out, unsigned long long magnitude, bool negative,
                            std::size_t width) {
    char digits[24];
    const std::size_t count = static_cast<std::size_t>(
        std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
    if (negative) {
        out += '-';
        if (width > 0) --width;
    }
    if (count < width) out.append(width - count, '0');
    out.append(digits, count);
}

}  // namespace detail
}  // namespace murla
