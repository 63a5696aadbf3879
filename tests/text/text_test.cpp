#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "text/blanks.h"
#include "text/decimal.h"
#include "text/json_string.h"
#include "text/utf8.h"

namespace murla {
namespace {

// The value and length are what decoding must return when it starts at byte offset pos; the length
// counts bytes consumed, so a caller can step on by it even after an invalid byte.
struct DecodeCase {
    const char* name;
    std::string_view bytes;
    std::size_t pos;
    char32_t value;
    std::size_t length;
};

constexpr char32_t kBad = kInvalidCodePoint;

// The euro row shows the arithmetic: E2 82 AC gives 0x2, 0x02 and 0x2C, and 0x2000 + 0x80 + 0x2C
// is 0x20AC. Rows with NUL or a cut sequence pass an explicit size, because a view built from a
// plain literal ends at its first NUL.
const DecodeCase kDecodeCases[] = {
    {"ascii", "a", 0, U'a', 1},
    {"nul", std::string_view("\0", 1), 0, 0, 1},
    {"two bytes smallest", "\xC2\x80", 0, 0x80, 2},
    {"two bytes e acute", "\xC3\xA9", 0, 0xE9, 2},
    {"three bytes smallest", "\xE0\xA0\x80", 0, 0x800, 3},
    {"three bytes euro", "\xE2\x82\xAC", 0, 0x20AC, 3},
    {"last before surrogates", "\xED\x9F\xBF", 0, 0xD7FF, 3},
    {"first after surrogates", "\xEE\x80\x80", 0, 0xE000, 3},
    {"four bytes smallest", "\xF0\x90\x80\x80", 0, 0x10000, 4},
    {"four bytes largest", "\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4},
    {"starts mid text", "ab\xC3\xA9", 2, 0xE9, 2},
    {"lone continuation", "\x80", 0, kBad, 1},
    {"overlong two bytes C0", "\xC0\x80", 0, kBad, 1},
    {"overlong two bytes C1", "\xC1\xBF", 0, kBad, 1},
    {"overlong three bytes", "\xE0\x9F\xBF", 0, kBad, 1},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, kBad, 1},
    {"high surrogate", "\xED\xA0\x80", 0, kBad, 1},
    {"low surrogate", "\xED\xBF\xBF", 0, kBad, 1},
    {"above U+10FFFF", "\xF4\x90\x80\x80", 0, kBad, 1},
    {"lead F5", "\xF5\x80\x80\x80", 0, kBad, 1},
    {"lead FF", "\xFF", 0, kBad, 1},
    {"truncated at end", "\xE2\x82", 0, kBad, 1},
    {"truncated before ascii", "\xE2\x82z", 0, kBad, 1},
    {"bad third byte", "\xF0\x9F\x98z", 0, kBad, 1},
    {"continuation cut by view", std::string_view("\xC3\xA9", 1), 0, kBad, 1},
};

TEST(DecodeUtf8, DecodesValidAndRejectsInvalidSequences) {
    for (const DecodeCase& c : kDecodeCases) {
        const CodePoint cp = decodeUtf8(c.bytes, c.pos);
        EXPECT_EQ(cp.value, c.value) << c.name;
        EXPECT_EQ(cp.length, c.length) << c.name;
    }
}

TEST(CodePointCount, CountsCodePointsAndEachInvalidByteAsOne) {
    // The mixed row has characters of one, two, three and four bytes, ten bytes in all, and counts
    // 4. In "\xE2\x82!" the two leading bytes never complete a character, so they count as two and
    // the "!" makes three.
    const struct {
        const char* name;
        std::string_view text;
        std::size_t count;
    } cases[] = {
        {"empty", "", 0},
        {"ascii", "token", 5},
        {"mixed widths", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 4},
        {"invalid bytes", "\xFF\xFE", 2},
        {"truncated sequence counts per byte", "\xE2\x82!", 3},
        {"surrogate bytes each count", "\xED\xA0\x80", 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codePointCount(c.text), c.count) << c.name;
}

TEST(AppendJsonString, EscapesExactlyTheListedCharacters) {
    const struct {
        const char* name;
        std::string_view text;
        std::string_view json;
    } cases[] = {
        {"empty", "", R"("")"},
        {"plain", "24.abc-def", R"("24.abc-def")"},
        {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
        {"named controls", "\n\r\t", R"("\n\r\t")"},
        {"other controls in lowercase hex", std::string_view("\0\x01\x1f\b\f\x0b", 6),
         R"("\u0000\u0001\u001f\u0008\u000c\u000b")"},
        {"html characters", "<a>&", R"("\u003ca\u003e\u0026")"},
        {"slash and DEL stay raw", "a/b\x7F", "\"a/b\x7F\""},
        {"non-ASCII stays raw", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"no-break space stays raw", "\xC2\xA0", "\"\xC2\xA0\""},
        {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"each invalid byte", "a\xFF\xC3z", R"("a\ufffd\ufffdz")"},
        {"surrogate bytes", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"truncated at end", "x\xE2\x82", R"("x\ufffd\ufffd")"},
    };
    for (const auto& c : cases) {
        std::string out;
        appendJsonString(out, c.text);
        EXPECT_EQ(out, c.json) << c.name;
    }
}

TEST(AppendJsonString, AppendsAfterExistingContent) {
    std::string out = R"({"access_token":)";
    appendJsonString(out, "a<b");
    out += '}';
    EXPECT_EQ(out, R"({"access_token":"a\u003cb"})");
}

TEST(AppendDecimal, PadsToTheWidthWithTheSignTakingAPlace) {
    // The generic parameter passes signed and unsigned values on in their own types, which the two
    // 64-bit limits below depend on.
    const auto written = [](auto value, std::size_t width) {
        std::string out = "x";
        appendDecimal(out, value, width);
        return out;
    };
    EXPECT_EQ(written(0, 0), "x0");
    EXPECT_EQ(written(7, 2), "x07");
    EXPECT_EQ(written(2026, 2), "x2026");  // a width never cuts
    // The sign uses one of the four places, leaving three for the digits: "-005".
    EXPECT_EQ(written(-5, 4), "x-005");
    EXPECT_EQ(written(-5, 0), "x-5");
    EXPECT_EQ(written(120, 9), "x000000120");
    // This value has no positive counterpart in 64 bits, so simply negating it before writing the
    // digits would overflow.
    EXPECT_EQ(written(std::numeric_limits<std::int64_t>::min(), 0), "x-9223372036854775808");
    EXPECT_EQ(written(std::numeric_limits<std::uint64_t>::max(), 0), "x18446744073709551615");
}

TEST(TrimBlanks, DropsOnlyTheNamedCharactersAtEitherEnd) {
    struct Case {
        std::string_view text;
        std::string_view blanks;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"", " \t", ""},
        {" \t \t", " \t", ""},
        {"\ta b ", " \t", "a b"},
        {"\r\na\n", " \t", "\r\na\n"},  // line ends are not blanks unless named
        {"\r\na\n", " \t\r\n", "a"},
    };
    for (const Case& c : cases) {
        // The quotes in the failure text make leading and trailing blanks visible.
        EXPECT_EQ(trimBlanks(c.text, c.blanks), c.trimmed) << '"' << c.text << '"';
    }
    // Without a second argument, spaces and tabs are trimmed.
    EXPECT_EQ(trimBlanks("  x\t"), "x");
}

}  // namespace
}  // namespace murla
