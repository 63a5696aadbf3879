#pragma once
// The one writer of decimal numbers in text: log lines, timestamps, durations, JSON.

#include <concepts>
#include <cstddef>
#include <string>
#include <type_traits>

namespace murla {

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
