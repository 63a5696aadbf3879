// The one reader of unsigned decimals that settings and system texts hold.

#include "text/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace murla::test {
namespace {

TEST(ParseDecimal, DigitsOnlyUpToTheBound) {
    constexpr std::uint64_t kAny = std::numeric_limits<std::uint64_t>::max();
    struct Row {
        const char* text;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    };
    const Row rows[] = {
        {"0", kAny, 0},
        {"65535", 65535, 65535},
        {"65536", 65535, std::nullopt},
        {"0065535", 65535, 65535},  // leading zeros do not count against the bound
        {"18446744073709551615", kAny, kAny},
        {"18446744073709551616", kAny, std::nullopt},  // one past the type: no wrap
        {"99999999999999999999999", kAny, std::nullopt},
        {"", kAny, std::nullopt},
        {"-1", kAny, std::nullopt},
        {"-0", kAny, std::nullopt},
        {"+1", kAny, std::nullopt},
        {" 1", kAny, std::nullopt},
        {"1 ", kAny, std::nullopt},
        {"1.0", kAny, std::nullopt},
        {"0x10", kAny, std::nullopt},
        {"1e3", kAny, std::nullopt},
        {"\xd9\xa1", kAny, std::nullopt},  // an Arabic-Indic digit is no ASCII digit
        {"255", 255, 255},
        {"256", 255, std::nullopt},
        {"7", 0, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parseDecimal(row.text, row.max), row.value);
    }
}

}  // namespace
}  // namespace murla::test
