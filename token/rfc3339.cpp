#include "token/rfc3339.h"

#include <time.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/decimal.h"
#include "token/instant.h"

namespace murla {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// The year may be negative or above 9999 when it comes from civilFromDays; hasFourDigitYear tests
// for that.
struct CivilDate {
    std::int64_t year;
    int month;  // 1-12
    int day;    // 1-31
};

// Proleptic Gregorian calendar, days counted from 1970-01-01. Plain arithmetic, so
// every year from 0000 to 9999 works whatever time_t or mktime would make of it.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    // Years are counted from March, so the leap day falls at the end of a year and needs no case
    // of its own; January and February belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so a negative year is moved down by 399 first to get the
    // floor.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era is 400 years, 146097 days; 719468 is the day number of 1970-01-01 counted from
    // 0000-03-01. That date gives era 4 and day 135080 of it: 584388 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

// Inverse of daysFromCivil, by the same March-based years. Day 0 becomes 719468, era 4, day
// 135080, year 369 of the era, day 306 of that year, shifted month 10: 1 January, and the year
// moves up by one to 1970.
CivilDate civilFromDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t shifted = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
    const int month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
    return CivilDate{yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool isLeapYear(std::int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int daysInMonth(std::int64_t year, int month) {
    constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must already be 1 to 12, as it indexes the table.
    return month == 2 && isLeapYear(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// The local zone's offset from UTC at that instant, cut to whole minutes: the text
// form has no room for seconds (old local mean times have them), and a cut offset
// that the written wall-clock fields agree with keeps the point in time exact.
std::int64_t localOffsetSeconds(std::int64_t unixSeconds) {
    const time_t seconds = static_cast<time_t>(unixSeconds);
    tm local{};
    // When the zone cannot be worked out, offset 0 makes the instant come out in UTC.
    if (localtime_r(&seconds, &local) == nullptr) {
        return 0;
    }
    const std::int64_t offset = local.tm_gmtoff;
    return offset - offset % 60;
}

void appendFraction(std::string& out, std::int32_t nanos) {
    if (nanos == 0) {
        return;
    }
    std::string digits;
    appendDecimal(digits, nanos, 9);
    // The value is not zero here, so a digit always remains: 120,000,000 leaves "12".
    digits.erase(digits.find_last_not_of('0') + 1);
    out.push_back('.');
    out += digits;
}

void appendZone(std::string& out, std::int64_t offsetSeconds) {
    if (offsetSeconds == 0) {
        out.push_back('Z');
        return;
    }
    out.push_back(offsetSeconds < 0 ? '-' : '+');
    // The sign is already written, so the magnitude is split: 19800 gives 330 minutes, "+05:30".
    const std::int64_t minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
    appendDecimal(out, minutes / 60, 2);
    out.push_back(':');
    appendDecimal(out, minutes % 60, 2);
}

// Reads `count` decimal digits at `pos`; nothing when any of them is not a digit.
std::optional<int> readDigits(std::string_view text, std::size_t pos, std::size_t count) {
    // Text that is too short yields nothing, which lets parseRfc3339 ask for fixed positions
    // without checking the length first.
    if (pos + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool hasAt(std::string_view text, std::size_t pos, char expected) {
    return pos < text.size() && text[pos] == expected;
}

struct LocalFields {
    CivilDate date;
    std::int64_t secondOfDay;
};

LocalFields localFields(std::int64_t unixSeconds, std::int64_t offset) {
    const std::int64_t local = unixSeconds + offset;
    std::int64_t days = local / kSecondsPerDay;
    std::int64_t secondOfDay = local % kSecondsPerDay;
    // Before 1970 the remainder is negative; borrowing a day keeps it in 0 to 86399. Second -1
    // becomes day -1, second 86399: 1969-12-31T23:59:59.
    if (secondOfDay < 0) {
        secondOfDay += kSecondsPerDay;
        --days;
    }
    return LocalFields{civilFromDays(days), secondOfDay};
}

bool hasFourDigitYear(const CivilDate& date) {
    return date.year >= 0 && date.year <= 9999;
}

}  // namespace

std::string formatRfc3339(Instant instant) {
    // "Not set" carries no zone of its own; writing it in UTC keeps it recognisable.
    std::int64_t offset = instant == Instant{} ? 0 : localOffsetSeconds(instant.unixSeconds);
    LocalFields fields = localFields(instant.unixSeconds, offset);
    // At the very ends of the four-digit years the local date may fall outside them
    // while the UTC one does not; UTC keeps such an instant readable.
    if (!hasFourDigitYear(fields.date) && offset != 0) {
        // 9999-12-31T23:59:59Z at +01:00 would land in year 10000, which parseRfc3339 could not
        // read back.
        offset = 0;
        fields = localFields(instant.unixSeconds, offset);
    }

    std::string out;
    // Longest form with a four-digit year: 19 characters to the seconds, 10 of fraction, 6 of
    // zone.
    out.reserve(35);
    const CivilDate& date = fields.date;
    if (date.year < 0) {
        out.push_back('-');
    }
    appendDecimal(out, date.year < 0 ? -date.year : date.year, 4);
    out.push_back('-');
    appendDecimal(out, date.month, 2);
    out.push_back('-');
    appendDecimal(out, date.day, 2);
    out.push_back('T');
    appendDecimal(out, fields.secondOfDay / 3600, 2);
    out.push_back(':');
    appendDecimal(out, fields.secondOfDay / 60 % 60, 2);
    out.push_back(':');
    appendDecimal(out, fields.secondOfDay % 60, 2);
    appendFraction(out, instant.nanos);
    appendZone(out, offset);
    return out;
}

// Strict form: upper-case T and Z only, no leap second, 1-9 fraction digits.
std::optional<Instant> parseRfc3339(std::string_view text) {
    const auto year = readDigits(text, 0, 4);
    const auto month = readDigits(text, 5, 2);
    const auto day = readDigits(text, 8, 2);
    const auto hour = readDigits(text, 11, 2);
    const auto minute = readDigits(text, 14, 2);
    const auto second = readDigits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second || !hasAt(text, 4, '-') ||
        !hasAt(text, 7, '-') || !hasAt(text, 10, 'T') || !hasAt(text, 13, ':') ||
        !hasAt(text, 16, ':')) {
        return std::nullopt;
    }
    // The month is tested before daysInMonth uses it as an index; keep that order.
    if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 59) {
        return std::nullopt;
    }

    std::size_t pos = 19;
    std::int32_t nanos = 0;
    if (hasAt(text, pos, '.')) {
        ++pos;
        std::size_t digits = 0;
        // Weight of the first fraction digit in nanoseconds: ".25" adds 200,000,000 and
        // 50,000,000. A tenth digit is refused, not rounded.
        std::int32_t scale = 100'000'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (++digits > 9) {
                return std::nullopt;
            }
            nanos += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (digits == 0) {
            return std::nullopt;
        }
    }

    std::int64_t offset = 0;
    if (hasAt(text, pos, 'Z')) {
        ++pos;
    } else if (hasAt(text, pos, '+') || hasAt(text, pos, '-')) {
        const auto offsetHours = readDigits(text, pos + 1, 2);
        const auto offsetMinutes = readDigits(text, pos + 4, 2);
        if (!offsetHours || !offsetMinutes || !hasAt(text, pos + 3, ':') || *offsetHours > 23 ||
            *offsetMinutes > 59) {
            return std::nullopt;
        }
        // Local time is UTC plus the offset, so the offset is subtracted below: 12:00:00+05:30
        // becomes 06:30:00 UTC.
        offset = (text[pos] == '-' ? -1 : 1) * (*offsetHours * 3600 + *offsetMinutes * 60);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Anything after the zone makes the whole text invalid.
    if (pos != text.size()) {
        return std::nullopt;
    }

    const std::int64_t days = daysFromCivil(*year, *month, *day);
    const std::int64_t seconds =
        days * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second - offset;
    return Instant{seconds, nanos};
}

}  // namespace murla
