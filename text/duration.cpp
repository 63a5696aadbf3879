// Durations in the compact form of the HTTP layer's lines, written digit by digit into
// room of their own: every access-log line carries one.

#include "text/duration.h"

namespace murla {
namespace {

struct Writer {
    char* at;

    void put(char c) { *at++ = c; }
    void put(std::string_view text) {
        for (const char c : text)
            *at++ = c;
    }
    // At least `places` digits, zeros on the left.
    void number(std::uint64_t value, int places = 1) {
        char digits[20];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 || count < places);
        while (count > 0)
            *at++ = digits[--count];
    }
    // `whole`, then `fraction` (of `places` digits) with trailing zeros dropped, and the
    // point with them when nothing is left.
    void fixedPoint(std::uint64_t whole, std::uint64_t fraction, int places) {
        number(whole);
        while (places > 0 && fraction % 10 == 0) {
            fraction /= 10;
            --places;
        }
        if (places == 0) return;
        put('.');
        number(fraction, places);
    }
};

}  // namespace

DurationText durationText(std::chrono::nanoseconds duration) {
    DurationText text;
    Writer out{text.bytes.data()};
    bool micro = false;
    const std::int64_t count = duration.count();
    if (count == 0) {
        out.put("0s");
    } else {
        if (count < 0) out.put('-');
        // Negating the most negative count overflows as signed, not as unsigned.
        const std::uint64_t ns =
            count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
        constexpr std::uint64_t kMicro = 1'000;
        constexpr std::uint64_t kMilli = 1'000'000;
        constexpr std::uint64_t kSecond = 1'000'000'000;
        if (ns < kMicro) {
            out.number(ns);
            out.put("ns");
        } else if (ns < kMilli) {
            out.fixedPoint(ns / kMicro, ns % kMicro, 3);
            out.put("\u00b5s");
            micro = true;
        } else if (ns < kSecond) {
            out.fixedPoint(ns / kMilli, ns % kMilli, 6);
            out.put("ms");
        } else {
            const std::uint64_t seconds = ns / kSecond;
            const std::uint64_t hours = seconds / 3600;
            const std::uint64_t minutes = seconds / 60 % 60;
            if (hours > 0) {
                out.number(hours);
                out.put('h');
            }
            if (hours > 0 || minutes > 0) {
                out.number(minutes);
                out.put('m');
            }
            out.fixedPoint(seconds % 60, ns % kSecond, 9);
            out.put('s');
        }
    }
    text.size = static_cast<std::uint8_t>(out.at - text.bytes.data());
    text.width = static_cast<std::uint8_t>(text.size - (micro ? 1 : 0));
    return text;
}

void appendDuration(std::string& out, std::chrono::nanoseconds duration) {
    out.append(durationText(duration).view());
}

}  // namespace murla
