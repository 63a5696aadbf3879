#pragma once
// Dates and times as the lines write them: the log lines' and the audit trail's, and the
// local date and time of the HTTP layer's lines.

#include <ctime>
#include <string>
#include <string_view>

namespace murla {

// "2006-01-02T15:04:05": the date and time of RFC 3339, of broken-down time in whatever
// zone it was taken.
void appendRfc3339DateTime(std::string& out, const std::tm& parts);

// "2006/01/02" + between + "15:04:05" in local time.
void appendLocalDateTime(std::string& out, std::time_t seconds, std::string_view between);

}  // namespace murla
