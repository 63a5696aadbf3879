// Dates and times as the lines write them.

#include "text/local_time.h"

#include "text/decimal.h"

namespace murla {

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

// Every call reads the zone afresh: no cache, since a writer of one line a second
// keeps what it wrote for the second.
void appendLocalDateTime(std::string& out, std::time_t seconds, std::string_view between) {
    std::tm parts{};
    ::localtime_r(&seconds, &parts);
    appendDecimal(out, parts.tm_year + 1900LL, 4);
    out += '/';
    appendDecimal(out, parts.tm_mon + 1, 2);
    out += '/';
    appendDecimal(out, parts.tm_mday, 2);
    out += between;
    appendDecimal(out, parts.tm_hour, 2);
    out += ':';
    appendDecimal(out, parts.tm_min, 2);
    out += ':';
    appendDecimal(out, parts.tm_sec, 2);
}

}  // namespace murla
