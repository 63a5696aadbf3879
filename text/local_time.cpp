// The local date and time of the frame's lines, cached per thread and second.

#include "text/local_time.h"

#include <cstring>

#include "text/decimal.h"
#include "text/text.h"

namespace murla {
namespace {

void putTwoDigits(char* at, int value) {
    at[0] = static_cast<char>('0' + value / 10 % 10);
    at[1] = static_cast<char>('0' + value % 10);
}

// localtime_r takes the time-zone lock; one conversion per thread and second is plenty.
struct LocalTimeCache {
    std::time_t seconds = -1;
    char date[10];  // 2006/01/02
    char time[8];   // 15:04:05
};

thread_local LocalTimeCache localTimeCache;

}  // namespace

void appendRfc3339DateTime(std::string& out, const std::tm& parts) {
    appendDecimal(out, parts.tm_year + 1900LL, 4);
    out += '-';
    appendDecimal(out, parts.tm_mon + 1, 2);
    out += '-';
    appendDecimal(out, parts.tm_mday, 2);
    out += 'T';
    appendDecimal(out, parts.tm_hour, 2);
    out += ':';
    appendDecimal(out, parts.tm_min, 2);
    out += ':';
    appendDecimal(out, parts.tm_sec, 2);
}

void appendLocalDateTime(std::string& out, std::time_t seconds, std::string_view between) {
    LocalTimeCache& cache = localTimeCache;
    if (cache.seconds != seconds) {
        std::tm parts{};
        ::localtime_r(&seconds, &parts);
        const int year = parts.tm_year + 1900;
        putTwoDigits(cache.date, year / 100);
        putTwoDigits(cache.date + 2, year % 100);
        cache.date[4] = '/';
        putTwoDigits(cache.date + 5, parts.tm_mon + 1);
        cache.date[7] = '/';
        putTwoDigits(cache.date + 8, parts.tm_mday);
        putTwoDigits(cache.time, parts.tm_hour);
        cache.time[2] = ':';
        putTwoDigits(cache.time + 3, parts.tm_min);
        cache.time[5] = ':';
        putTwoDigits(cache.time + 6, parts.tm_sec);
        cache.seconds = seconds;
    }
    out.append(cache.date, sizeof cache.date);
    out.append(between);
    out.append(cache.time, sizeof cache.time);
}

}  // namespace murla
