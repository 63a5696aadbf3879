#include "text/decimal.h"

#include <charconv>

namespace murla::detail {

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

}  // namespace murla::detail
