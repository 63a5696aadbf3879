// Durations in the compact form of the HTTP layer's lines.

#include "text/duration.h"

#include <cstdint>

#include "text/decimal.h"

namespace murla {
namespace {

// `whole`, then `fraction` (of `places` digits) with trailing zeros dropped, and the
// point with them when nothing is left.
void appendFixedPoint(std::string& out, std::uint64_t whole, std::uint64_t fraction, int places) {
    appendDecimal(out, whole);
    while (places > 0 && fraction % 10 == 0) {
        fraction /= 10;
        --places;
    }
    if (places == 0) {
        return;
    }
    out.push_back('.');
    appendDecimal(out, fraction, static_cast<std::size_t>(places));
}

}  // namespace

void appendDuration(std::string& out, std::chrono::nanoseconds duration) {
    const std::int64_t count = duration.count();
    if (count == 0) {
        out.append("0s");
        return;
    }
    if (count < 0) {
        out.push_back('-');
    }
    // Negating the most negative count overflows as signed, not as unsigned.
    const std::uint64_t ns =
        count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    constexpr std::uint64_t kMicro = 1'000;
    constexpr std::uint64_t kMilli = 1'000'000;
    constexpr std::uint64_t kSecond = 1'000'000'000;
    if (ns < kMicro) {
        appendDecimal(out, ns);
        out.append("ns");
    } else if (ns < kMilli) {
        appendFixedPoint(out, ns / kMicro, ns % kMicro, 3);
        out.append("\u00b5s");
    } else if (ns < kSecond) {
        appendFixedPoint(out, ns / kMilli, ns % kMilli, 6);
        out.append("ms");
    } else {
        const std::uint64_t seconds = ns / kSecond;
        const std::uint64_t hours = seconds / 3600;
        const std::uint64_t minutes = seconds / 60 % 60;
        if (hours > 0) {
            appendDecimal(out, hours);
            out.push_back('h');
        }
        if (hours > 0 || minutes > 0) {
            appendDecimal(out, minutes);
            out.push_back('m');
        }
        appendFixedPoint(out, seconds % 60, ns % kSecond, 9);
        out.push_back('s');
    }
}

}  // namespace murla
