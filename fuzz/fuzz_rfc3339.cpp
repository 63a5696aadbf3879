// Any text given to the RFC 3339 reader either fails or gives an instant that the
// writer writes back as a text that reads as the same point in time.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "token/instant.h"
#include "token/rfc3339.h"

namespace {

constexpr std::int64_t kFirstWritable = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kLastWritable = 253402300799;   // 9999-12-31T23:59:59Z

// abort() is how the fuzzer sees a failure; unlike assert, it also works in builds with NDEBUG.
void check(bool condition) {
    if (!condition) std::abort();
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The accepted shape: YYYY-MM-DDTHH:MM:SS[.f{1,9}](Z|±HH:MM).
bool hasAcceptedShape(std::string_view text) {
    // The shortest form is 19 characters of date and time plus "Z". This check also keeps the
    // fixed indexes below in range.
    if (text.size() < 20) return false;
    for (const std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) {
        if (!isDigit(text[i])) return false;
    }
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
        return false;
    }
    std::size_t pos = 19;
    if (text[pos] == '.') {
        // `first` is the place after the dot, so `pos - first` counts the digits and a bare dot is
        // refused.
        const std::size_t first = ++pos;
        while (pos < text.size() && isDigit(text[pos]))
            ++pos;
        if (pos == first || pos - first > 9) return false;
    }
    const std::string_view zone = text.substr(pos);
    if (zone == "Z") return true;
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && isDigit(zone[1]) &&
           isDigit(zone[2]) && zone[3] == ':' && isDigit(zone[4]) && isDigit(zone[5]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Local offsets here change between -05:00 in winter and -04:00 in summer. The zone is set
    // before the first input.
    setenv("TZ", "America/New_York", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto instant = murla::parseRfc3339(text);
    // Refusal is a valid outcome, so a well-shaped text that the reader turns down is not
    // reported.
    if (!instant) return 0;

    check(hasAcceptedShape(text));
    check(instant->nanos >= 0 && instant->nanos <= 999'999'999);
    // An offset can carry an accepted text out of range: 0000-01-01T00:00:00+01:00 is 3600 seconds
    // before kFirstWritable.
    if (instant->unixSeconds < kFirstWritable || instant->unixSeconds > kLastWritable) return 0;

    const std::string written = murla::formatRfc3339(*instant);
    const auto reread = murla::parseRfc3339(written);
    check(reread.has_value());
    // Instants are compared rather than texts, since the input may use another offset than the
    // writer does.
    check(*reread == *instant);
    check(murla::formatRfc3339(*reread) == written);
    return 0;
}
