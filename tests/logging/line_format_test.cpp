/*
 * Compares finished log lines byte for byte with what a record should produce, without writing any
 * log. The lower rules come first: when a value is quoted and escaped, which code points count as
 * printable, and what a level is called. The plain, JSON and terminal layouts are then checked on
 * whole lines. Plain and JSON lines show local time, so their tests run on a fixture that sets the
 * zone per case; the terminal line shows only seconds since a base time and needs no zone.
 */
#include "logging/line_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "logging/printable.h"
#include "logging/printable_table.h"
#include "time_zone.h"

namespace murla::logging {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 2017-06-01T01:30:00Z
const Clock::time_point kMorning = Clock::time_point(seconds(1496280600));

// Sets TZ for one test and puts the previous zone back afterwards.
class ZoneTest : public ::testing::Test {
  protected:
    // May be called once per case: the former zone is given up before the next is set, so the
    // zones replace one another and do not nest.
    void useZone(const char* zone) {
        zone_.reset();
        zone_.emplace(zone);
    }

  private:
    // Ends with the fixture, so the zone is also given up when a test stops early at a failure.
    std::optional<murla::test::ScopedTimeZone> zone_;
};

// appendValue adds to the end of a string, so starting from an empty one leaves just the written
// value.
std::string value(std::string_view text) {
    std::string out;
    appendValue(out, text);
    return out;
}

TEST(ValueRule, QuotesAndEscapes) {
    const struct {
        const char* name;
        // A view with its own length, because one case starts with a NUL byte, where a plain C
        // string would end.
        std::string_view text;
        std::string_view written;
    } cases[] = {
        {"empty stands bare", "", ""},
        {"letters digits dash dot stand bare", "Ab-1.9", "Ab-1.9"},
        {"blank", "a b", R"("a b")"},
        {"colon", "a:b", R"("a:b")"},
        {"underscore", "a_b", R"("a_b")"},
        {"slash", "a/b", R"("a/b")"},
        {"quote and backslash", R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
        {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"other controls as \\x", std::string_view("\0\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
        {"DEL", "\x7F", R"("\u007f")"},
        {"no-break space", "a\xC2\xA0z", R"("a\u00a0z")"},
        {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
        {"private use", "\xEE\x80\x80", R"("\ue000")"},
        {"astral non-printable", "\xF3\xA0\x80\x81", R"("\U000e0001")"},
        {"unassigned astral", "\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
        {"non-ASCII letters stay",
         "Gr\xC3\xBC\xC3\x9F"
         "e",
         "\"Gr\xC3\xBC\xC3\x9F"
         "e\""},
        {"combining mark and emoji stay", "e\xCC\x81 \xF0\x9F\x98\x80",
         "\"e\xCC\x81 \xF0\x9F\x98\x80\""},
        {"invalid bytes as \\x", "a\xFF\xC3(", R"("a\xff\xc3(")"},
        {"surrogate bytes one by one", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
        {"truncated sequence at end", "ok\xE2\x82", R"("ok\xe2\x82")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(value(c.text), c.written) << c.name;
}

TEST(Printable, FollowsUnicodeCategories) {
    // Of the blanks listed only U+0020 is printable; the no-break space U+00A0 and the ideographic
    // space U+3000 are not. A combining mark such as U+0301 is, while unassigned (U+0378),
    // private-use (U+E000) and format (U+FEFF) code points are not.
    const struct {
        char32_t value;
        bool printable;
    } cases[] = {
        {0x20, true},      {0x7E, true},    {0x1F, false},   {0x7F, false},    {0x85, false},
        {0xA0, false},     {0xA1, true},    {0xE9, true},    {0x0301, true},   {0x0378, false},
        {0x0660, true},    {0x2028, false}, {0x2029, false}, {0x200B, false},  {0x3000, false},
        {0x4E2D, true},    {0xD7A3, true},  {0xE000, false}, {0xFEFF, false},  {0xFFFD, true},
        {0xFFFF, false},   {0x10000, true}, {0x1F600, true}, {0xE0001, false}, {0xF0000, false},
        {0x10FFFF, false},
    };
    for (const auto& c : cases) {
        // The unary plus turns the char32_t into an ordinary integer, which a stream can print,
        // here in hex.
        EXPECT_EQ(isPrintable(c.value), c.printable) << std::hex << "U+" << +c.value;
    }
}

TEST(Printable, TableIsSortedAndDisjoint) {
    // An assertion that ends the test, because with an empty table the index kPrintableRangeCount
    // - 1 further down would wrap round to a huge number.
    ASSERT_GT(kPrintableRangeCount, 0u);
    for (std::size_t i = 0; i < kPrintableRangeCount; ++i) {
        EXPECT_LE(kPrintableRanges[i].first, kPrintableRanges[i].last) << i;
        if (i > 0) {
            // Stricter than not overlapping: at least one code point must lie between two ranges.
            // After a range ending at 0x7E the next may start at 0x80 but not at 0x7F, since those
            // two should be one range.
            EXPECT_GT(kPrintableRanges[i].first, kPrintableRanges[i - 1].last + 1) << i;
        }
    }
    // With the order proved above, the last range holds the highest value, so this one check keeps
    // the table within Unicode.
    EXPECT_LE(kPrintableRanges[kPrintableRangeCount - 1].last, 0x10FFFFu);
}

TEST(Levels, WordsLabelsColoursAndPriorities) {
    // The numbers 6 and 255 name no level. They get the word "unknown" but info's colour and
    // priority, so a stray level still gives a complete line.
    const struct {
        Level level;
        std::string_view word;
        std::string_view label;
        int colour;
        // The syslog severity in angle brackets, as the systemd journal reads it at the start of a
        // line; lower is more severe.
        std::string_view priority;
    } cases[] = {
        {Level::Panic, "panic", "PANI", 31, "<0>"}, {Level::Fatal, "fatal", "FATA", 31, "<2>"},
        {Level::Error, "error", "ERRO", 31, "<3>"}, {Level::Warning, "warning", "WARN", 33, "<4>"},
        {Level::Info, "info", "INFO", 34, "<6>"},   {Level::Debug, "debug", "DEBU", 37, "<7>"},
        {Level{6}, "unknown", "UNKN", 34, "<6>"},   {Level{255}, "unknown", "UNKN", 34, "<6>"},
    };
    for (const auto& c : cases) {
        // Only for the failure messages, where the number also identifies a level without a name.
        const int number = static_cast<int>(c.level);
        const LevelNames names = levelNames(c.level);
        EXPECT_EQ(names.word, c.word) << number;
        EXPECT_EQ(names.label, c.label) << number;
        EXPECT_EQ(names.colour, c.colour) << number;
        EXPECT_EQ(names.journalPriority, c.priority) << number;
    }
}

// Info is the lowest level let through; Debug, just below it, is dropped.
TEST(Levels, MinimumIsInfo) {
    EXPECT_TRUE(isEnabled(Level::Panic));
    EXPECT_TRUE(isEnabled(Level::Info));
    EXPECT_FALSE(isEnabled(Level::Debug));
}

using PlainLine = ZoneTest;

TEST_F(PlainLine, LocalTimeInSeveralZones) {
    const struct {
        // POSIX zone strings count the offset westward, so the sign is the reverse of the one
        // shown: "<+08>-8" lies 8 hours east of UTC and turns 01:30 into 09:30+08:00.
        // "<-0330>3:30" goes back 3 h 30 min to 22:00 on the day before.
        const char* zone;
        // Fractions are cut towards the past, not towards zero: 999 ms after the second keeps that
        // second, and 500 ms before 1970 gives 23:59:59 of the last day of 1969. 2147483648 is one
        // more than a signed 32-bit time can hold. 1709222400 is 16:00 UTC on 29 February 2024,
        // which 8 hours east is already 1 March.
        Clock::time_point time;
        std::string_view stamp;
    } cases[] = {
        {"UTC0", kMorning, "2017-06-01T01:30:00Z"},
        {"<+08>-8", kMorning, "2017-06-01T09:30:00+08:00"},
        {"<-0330>3:30", kMorning, "2017-05-31T22:00:00-03:30"},
        {"<+0545>-5:45", kMorning, "2017-06-01T07:15:00+05:45"},
        {"UTC0", kMorning + milliseconds(999), "2017-06-01T01:30:00Z"},
        {"UTC0", Clock::time_point(milliseconds(-500)), "1969-12-31T23:59:59Z"},
        {"UTC0", Clock::time_point(seconds(2147483648)), "2038-01-19T03:14:08Z"},
        {"<+08>-8", Clock::time_point(seconds(1709222400)), "2024-03-01T00:00:00+08:00"},
    };
    for (const auto& c : cases) {
        useZone(c.zone);
        // A blank follows the last field too, before the line feed. An offset of zero is written
        // as Z.
        const std::string expected = "time=\"" + std::string(c.stamp) +
                                     "\" level=info msg=\"Write updated token to file\" \n";
        EXPECT_EQ(plainLine({c.time, Level::Info, "Write updated token to file"}), expected)
            << c.zone << " " << c.stamp;
    }
}

TEST_F(PlainLine, MessagePairByTheValueRule) {
    useZone("UTC0");
    // The message follows the same rule as ValueRule: "stop" stands bare, and a blank brings
    // quotes. A line feed inside the message is escaped, so one record stays on one line. An empty
    // message drops the msg field altogether, leaving "level=info" and its blank.
    const struct {
        const char* name;
        Level level;
        std::string_view message;
        std::string_view line;
    } cases[] = {
        {"start-up line", Level::Info, "Loading token from local file",
         "time=\"2017-06-01T01:30:00Z\" level=info msg=\"Loading token from local file\" \n"},
        {"warning word", Level::Warning, "Load json file failed, maybe there x",
         "time=\"2017-06-01T01:30:00Z\" level=warning msg=\"Load json file failed, maybe there x\" "
         "\n"},
        {"reply body with quotes, tab and closing line feed", Level::Error,
         "failed: {\"error\":\t\"invalid\"}\n",
         "time=\"2017-06-01T01:30:00Z\" level=error "
         "msg=\"failed: {\\\"error\\\":\\t\\\"invalid\\\"}\\n\" \n"},
        {"invalid bytes", Level::Error, "body \xFF",
         "time=\"2017-06-01T01:30:00Z\" level=error msg=\"body \\xff\" \n"},
        {"bare message", Level::Fatal, "stop",
         "time=\"2017-06-01T01:30:00Z\" level=fatal msg=stop \n"},
        {"empty message leaves msg out", Level::Info, "",
         "time=\"2017-06-01T01:30:00Z\" level=info \n"},
        {"unknown level", Level{9}, "x y",
         "time=\"2017-06-01T01:30:00Z\" level=unknown msg=\"x y\" \n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plainLine({kMorning, c.level, c.message}), c.line) << c.name;
    }
}

using JsonLine = ZoneTest;

TEST_F(JsonLine, TimeToTheMillisecondInSeveralZones) {
    // Milliseconds always take three digits, so 7 ms gives .007. Finer parts are cut, not rounded:
    // 999,999 microseconds give .999 and do not carry into the next second. Before 1970 the
    // fraction still counts forward, so -500 ms is 23:59:59.500.
    const struct {
        const char* zone;
        Clock::time_point time;
        std::string_view stamp;
    } cases[] = {
        {"UTC0", kMorning, "2017-06-01T01:30:00.000Z"},
        {"<+08>-8", kMorning + milliseconds(7), "2017-06-01T09:30:00.007+08:00"},
        {"<-0330>3:30", kMorning + std::chrono::microseconds(999'999),
         "2017-05-31T22:00:00.999-03:30"},
        {"UTC0", Clock::time_point(milliseconds(-500)), "1969-12-31T23:59:59.500Z"},
    };
    for (const auto& c : cases) {
        useZone(c.zone);
        EXPECT_EQ(jsonLine({c.time, Level::Info, "Murla is ready to go!"}),
                  "{\"time\":\"" + std::string(c.stamp) +
                      "\",\"level\":\"info\",\"msg\":\"Murla is ready to go!\"}\n")
            << c.zone << " " << c.stamp;
    }
}

TEST_F(JsonLine, StringsEscapedAndTheCredentialItsOwnField) {
    useZone("UTC0");
    // Stops right after the level key, so each case supplies the level's value and the rest of the
    // object.
    const std::string head = "{\"time\":\"2017-06-01T01:30:00.000Z\",\"level\":";
    const struct {
        const char* name;
        Record record;
        std::string line;
    } cases[] = {
        {"a reply body with quotes, a backslash, a tab and a closing line feed",
         {kMorning, Level::Error, "failed: {\"error\":\t\"a\\b\"}\n"},
         head + "\"error\",\"msg\":\"failed: {\\\"error\\\":\\t\\\"a\\\\b\\\"}\\n\"}\n"},
        {"other controls and invalid bytes",
         {kMorning, Level::Warning, "x\x01\x7f\xFFy"},
         head + "\"warning\",\"msg\":\"x\\u0001\x7f\\ufffdy\"}\n"},
        {"letters beyond ASCII as they are",
         {kMorning, Level::Info,
          "Gr\xC3\xBC\xC3\x9F"
          "e"},
         head + "\"info\",\"msg\":\"Gr\xC3\xBC\xC3\x9F"
                "e\"}\n"},
        {"a named credential",
         {kMorning, Level::Info, "Start fetching token", "ocr"},
         head + "\"info\",\"msg\":\"Start fetching token\",\"credential\":\"ocr\"}\n"},
        {"an empty message keeps its field",
         {kMorning, Level::Fatal, ""},
         head + "\"fatal\",\"msg\":\"\"}\n"},
        {"unknown level", {kMorning, Level{9}, "x"}, head + "\"unknown\",\"msg\":\"x\"}\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jsonLine(c.record), c.line) << c.name;
    }
}

// The text layouts keep the credential in the message, as they always wrote it.
TEST(TextLayouts, CredentialEndsTheMessage) {
    EXPECT_EQ(messageWithCredential({kMorning, Level::Info, "Start fetching token", "ocr"}),
              "Start fetching token (credential ocr)");
    // Without a credential nothing is added, not even a blank or empty brackets.
    EXPECT_EQ(messageWithCredential({kMorning, Level::Info, "Start fetching token"}),
              "Start fetching token");
}

TEST(TerminalLine, LabelElapsedAndFilledMessage) {
    // 44 is the width to which a terminal message is filled, so this one gets no blanks and any
    // longer message is written whole.
    const std::string k44(44, 'm');
    const std::string k60(60, 'n');
    const std::string kAccented =
        "Gr\xC3\xBC\xC3\x9F"
        "e";  // 5 code points, 7 bytes
    // The fill counts code points, not bytes: the 29 characters of the start-up line get 15
    // blanks, and the accented word gets 39 although it has 7 bytes. A tab, a line feed or an
    // invalid byte counts as one. The message is written raw here, so its line feed breaks the
    // line before the fill.
    const struct {
        const char* name;
        Level level;
        // Whole seconds show in at least four places, cut and not rounded: 300 ms gives 0000 and
        // 9999.999 s gives 9999. Larger numbers widen the field, as 12345 does. With the clock set
        // back the minus sign takes one of the places, so -5 gives -005.
        Clock::duration sinceBase;
        std::string message;
        std::string line;
    } cases[] = {
        {"start-up line", Level::Info, milliseconds(300), "Loading token from local file",
         "\x1b[34mINFO\x1b[0m[0000] Loading token from local file" + std::string(15, ' ') + " \n"},
        {"exactly 44 gets no fill", Level::Warning, seconds(42), k44,
         "\x1b[33mWARN\x1b[0m[0042] " + k44 + " \n"},
        {"60 written whole", Level::Error, milliseconds(9999'999), k60,
         "\x1b[31mERRO\x1b[0m[9999] " + k60 + " \n"},
        {"elapsed beyond four digits", Level::Fatal, seconds(12345), "x",
         "\x1b[31mFATA\x1b[0m[12345] x" + std::string(43, ' ') + " \n"},
        {"non-ASCII counts per code point", Level::Info, seconds(1), kAccented,
         "\x1b[34mINFO\x1b[0m[0001] " + kAccented + std::string(39, ' ') + " \n"},
        {"written raw, line feed included", Level::Error, seconds(0), "a \"b\"\tc\n",
         "\x1b[31mERRO\x1b[0m[0000] a \"b\"\tc\n" + std::string(36, ' ') + " \n"},
        {"invalid byte counts as one", Level::Info, seconds(0), "\xFF",
         "\x1b[34mINFO\x1b[0m[0000] \xFF" + std::string(43, ' ') + " \n"},
        {"debug colour", Level::Debug, seconds(0), k44, "\x1b[37mDEBU\x1b[0m[0000] " + k44 + " \n"},
        {"clock set back", Level::Info, seconds(-5), k44,
         "\x1b[34mINFO\x1b[0m[-005] " + k44 + " \n"},
    };
    for (const auto& c : cases) {
        // kMorning serves as the base, so the elapsed time in the brackets equals sinceBase.
        EXPECT_EQ(terminalLine({kMorning + c.sinceBase, c.level, c.message}, kMorning), c.line)
            << c.name;
    }
}

}  // namespace
}  // namespace murla::logging
