#include "token/rfc3339.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "time_zone.h"
#include "token/instant.h"
#include "token_printers.h"

namespace murla {
namespace {

using test::ScopedTimeZone;

// In Shanghai this instant is 09:30 on the same day, but in New York it is 21:30 on 31 May, so one
// value covers both a same-day and a previous-day local date.
constexpr std::int64_t k20170601T0130Z = 1496280600;

struct FormatCase {
    const char* name;
    const char* zone;
    Instant instant;
    const char* text;
};

// The second number of an instant counts forward from the first, also before 1970: {-1,
// 500'000'000} is half a second after 23:59:59, hence 23:59:59.5. Where the local year would leave
// 0000 to 9999, the expected text switches to UTC: 253402300799 in Shanghai would be 07:59:59 on 1
// January 10000, so that row expects 9999-12-31T23:59:59 with Z.
const FormatCase kFormatCases[] = {
    {"HalfSecondInUtcEndsInZ", "UTC", {k20170601T0130Z, 500'000'000}, "2017-06-01T01:30:00.5Z"},
    {"HalfSecondEightHoursAhead",
     "Asia/Shanghai",
     {k20170601T0130Z, 500'000'000},
     "2017-06-01T09:30:00.5+08:00"},
    {"PosixZoneString", "CST-8", {k20170601T0130Z, 0}, "2017-06-01T09:30:00+08:00"},
    {"NoFractionNoPoint", "Asia/Shanghai", {k20170601T0130Z, 0}, "2017-06-01T09:30:00+08:00"},
    {"OneNanosecondKeepsNineDigits", "UTC", {k20170601T0130Z, 1}, "2017-06-01T01:30:00.000000001Z"},
    {"TrailingZerosStripped", "UTC", {k20170601T0130Z, 120'000'000}, "2017-06-01T01:30:00.12Z"},
    {"HalfHourOffset", "Asia/Kolkata", {k20170601T0130Z, 0}, "2017-06-01T07:00:00+05:30"},
    {"WinterOffsetBehindUtc", "America/New_York", {1484481600, 0}, "2017-01-15T07:00:00-05:00"},
    {"SummerOffsetBehindUtc", "America/New_York", {1500120000, 0}, "2017-07-15T08:00:00-04:00"},
    {"LocalDateBeforeUtcDate", "America/New_York", {1496280600, 0}, "2017-05-31T21:30:00-04:00"},
    {"BeforeTheEpoch", "UTC", {-1, 500'000'000}, "1969-12-31T23:59:59.5Z"},
    {"LastInstantOfYear9999", "UTC", {253402300799, 999'999'999}, "9999-12-31T23:59:59.999999999Z"},
    {"LocalYear10000FallsBackToUtc",
     "Asia/Shanghai",
     {253402300799, 999'999'999},
     "9999-12-31T23:59:59.999999999Z"},
    {"LocalYearMinusOneFallsBackToUtc",
     "America/New_York",
     {-62167219200, 0},
     "0000-01-01T00:00:00Z"},
    {"ZeroInstantIsWrittenInUtc", "Asia/Shanghai", {}, "0001-01-01T00:00:00Z"},
    // Local mean time was +08:05:43; the seconds cannot be written, so they are
    // dropped from the offset and the wall-clock fields follow the cut offset.
    {"OffsetWithSecondsCutToMinutes",
     "Asia/Shanghai",
     {-2208988800, 0},
     "1900-01-01T08:05:00+08:05"},
};

class FormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, WritesTextAndReadsBackSamePoint) {
    const FormatCase& c = GetParam();
    ScopedTimeZone zone(c.zone);
    const std::string text = formatRfc3339(c.instant);
    EXPECT_EQ(text, c.text);
    // The zone is still in force here, and the offset in the text must undo it. An empty optional
    // compares unequal to an Instant, so text that fails to parse fails the test too.
    EXPECT_EQ(parseRfc3339(text), c.instant);
}

// gtest accepts just letters, digits and underscores in these names and needs them unique, so a
// new row's name must be one word not yet used in the table.
INSTANTIATE_TEST_SUITE_P(Rfc3339, FormatTest, testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Rfc3339, RoundTripsManyInstantsInZonesWithAndWithoutDaylightSaving) {
    for (const char* name : {"UTC", "Asia/Shanghai", "America/New_York", "CST-8"}) {
        ScopedTimeZone zone(name);
        // Steps of about 37 days and an odd number of seconds sweep both daylight-saving
        // changes of many years, from 1900 to beyond 2100.
        for (std::int64_t seconds = -2208988800; seconds < 4200000000; seconds += 3214567) {
            // The inner remainder is negative before 1970, so adding 1000 and reducing again keeps
            // the nanoseconds in range: -2208988800 gives -800, then 200, then 200'000 ns.
            const Instant instant{seconds,
                                  static_cast<std::int32_t>((seconds % 1000 + 1000) % 1000) * 1000};
            const std::string text = formatRfc3339(instant);
            ASSERT_EQ(parseRfc3339(text), instant) << name << " " << text;
        }
    }
}

struct ParseCase {
    const char* name;
    const char* text;
    Instant instant;
};

// An offset is subtracted from the written time to get UTC: +23:59 is 86340 seconds, so that row
// expects 951782400 - 86340. Fraction digits count by position, so .1 means 100'000'000 ns and
// .500 equals .5.
const ParseCase kParseCases[] = {
    {"Utc", "2017-06-01T01:30:00.5Z", {k20170601T0130Z, 500'000'000}},
    {"OffsetAhead", "2017-06-01T09:30:00.5+08:00", {k20170601T0130Z, 500'000'000}},
    {"OffsetBehind", "2017-05-31T21:30:00.500-04:00", {k20170601T0130Z, 500'000'000}},
    {"NegativeZeroOffset", "2017-06-01T01:30:00-00:00", {k20170601T0130Z, 0}},
    {"NineFractionDigits", "2017-06-01T01:30:00.123456789Z", {k20170601T0130Z, 123'456'789}},
    {"OneFractionDigit", "2017-06-01T01:30:00.1Z", {k20170601T0130Z, 100'000'000}},
    {"ZeroInstant", "0001-01-01T00:00:00Z", {}},
    {"YearZero", "0000-01-01T00:00:00Z", {-62167219200, 0}},
    {"LeapDay", "2000-02-29T00:00:00Z", {951782400, 0}},
    {"LargestOffsets", "2000-02-29T00:00:00+23:59", {951782400 - 86340, 0}},
    {"LastInstant", "9999-12-31T23:59:59.999999999Z", {253402300799, 999'999'999}},
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, GivesThePointInTime) {
    EXPECT_EQ(parseRfc3339(GetParam().text), GetParam().instant);
}

INSTANTIATE_TEST_SUITE_P(Rfc3339, ParseTest, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RejectCase {
    const char* name;
    const char* text;
};

// Several rows sit just past limits that kParseCases accepts: ten fraction digits against nine,
// offset hour 24 against 23:59, and 29 February 1900 against 2000, since a century year is a leap
// year just when 400 divides it.
const RejectCase kRejectCases[] = {
    {"Empty", ""},
    {"DateOnly", "2017-06-01"},
    {"NoZone", "2017-06-01T09:30:00"},
    {"BlankForT", "2017-06-01 09:30:00Z"},
    {"LowerCaseT", "2017-06-01t09:30:00Z"},
    {"LowerCaseZ", "2017-06-01T09:30:00z"},
    {"MonthZero", "2017-00-01T09:30:00Z"},
    {"MonthThirteen", "2017-13-01T09:30:00Z"},
    {"DayZero", "2017-06-00T09:30:00Z"},
    {"ThirtyFirstOfApril", "2017-04-31T09:30:00Z"},
    {"LeapDayInCommonYear", "2017-02-29T09:30:00Z"},
    {"LeapDayInCenturyYear", "1900-02-29T09:30:00Z"},
    {"Hour24", "2017-06-01T24:00:00Z"},
    {"Minute60", "2017-06-01T09:60:00Z"},
    {"LeapSecond", "2017-06-01T09:30:60Z"},
    {"PointWithoutDigits", "2017-06-01T09:30:00.Z"},
    {"TenFractionDigits", "2017-06-01T09:30:00.1234567890Z"},
    {"CommaFraction", "2017-06-01T09:30:00,5Z"},
    {"OffsetHour24", "2017-06-01T09:30:00+24:00"},
    {"OffsetMinute60", "2017-06-01T09:30:00+08:60"},
    {"OffsetWithoutColon", "2017-06-01T09:30:00+0800"},
    {"OffsetHoursOnly", "2017-06-01T09:30:00+08"},
    {"TwoDigitYear", "17-06-01T09:30:00Z"},
    {"OneDigitMonth", "2017-6-01T09:30:00Z"},
    {"FiveDigitYear", "20170-06-01T09:30:00Z"},
    {"SignedYear", "+2017-06-01T09:30:00Z"},
    {"LeadingBlank", " 2017-06-01T09:30:00Z"},
    {"TrailingBlank", "2017-06-01T09:30:00Z "},
    {"TrailingText", "2017-06-01T09:30:00Zx"},
    {"NotADate", "yesterday"},
};

class RejectTest : public testing::TestWithParam<RejectCase> {};

TEST_P(RejectTest, GivesNothing) {
    EXPECT_EQ(parseRfc3339(GetParam().text), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Rfc3339, RejectTest, testing::ValuesIn(kRejectCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Instant, OrdersBySecondsThenNanoseconds) {
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_LT((Instant{10, 999'999'999}), (Instant{11, 0}));
    EXPECT_LT((Instant{-1, 999'999'999}), (Instant{0, 0}));
    EXPECT_LT((Instant{11, 0}), (Instant{11, 1}));
    EXPECT_FALSE((Instant{11, 5}) < (Instant{11, 5}));
    // A default Instant is the start of year 1, not the Unix epoch.
    EXPECT_EQ(Instant{}, *parseRfc3339("0001-01-01T00:00:00Z"));
}

// Two readings of the same clock bracket the call, so no tolerance is needed. Equal readings pass,
// and the check relies on the clock not being set back in between.
TEST(Instant, NowIsTheWallClock) {
    timespec before{};
    clock_gettime(CLOCK_REALTIME, &before);
    const Instant taken = now();
    timespec after{};
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_LE((Instant{before.tv_sec, static_cast<std::int32_t>(before.tv_nsec)}), taken);
    EXPECT_LE(taken, (Instant{after.tv_sec, static_cast<std::int32_t>(after.tv_nsec)}));
    EXPECT_GE(taken.nanos, 0);
    EXPECT_LT(taken.nanos, 1'000'000'000);
}

}  // namespace
}  // namespace murla
