#pragma once
// Decimal numbers in text: the one reader of unsigned decimals that settings and system
// texts hold (a port, a status, a count of seconds, a prefix length), and the one writer
// of decimals in log lines, timestamps, durations and JSON.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace murla {

// The whole of `text` as a number no greater than `max`: ASCII digits only, at least
// one, leading zeros allowed; no sign, no blank, no fraction. Nothing otherwise, also
// past `max` (however many digits).
std::optional<std::uint64_t> parseDecimal(
    std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

namespace detail {
void appendDecimalMagnitude(std::string& out, unsigned long long magnitude, bool negative,
                            std::size_t width);
}  // namespace detail

// Appends `value` in decimal, zero-padded on the left to `width` characters, of which a
// minus sign takes one (as printf's %0*d does); no padding with the default width.
template <std::integral Number>
void appendDecimal(std::string& out, Number value, std::size_t width = 0) {
    if constexpr (std::is_signed_v<Number>) {
        const bool negative = value < 0;
        const auto magnitude = static_cast<unsigned long long>(value);
        detail::appendDecimalMagnitude(out, negative ? 0ULL - magnitude : magnitude, negative,
                                       width);
    } else {
        detail::appendDecimalMagnitude(out, value, false, width);
    }
}

}  // namespace murla
