#pragma once
// The two layouts of a log line, as pure functions of a record, so that they can be
// checked with fixed times and zones.

#include <chrono>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace murla::logging {

using Clock = std::chrono::system_clock;

struct Record {
    Clock::time_point time;
    Level level;
    std::string_view message;
    std::string_view credential = {};  // "" for none (the default credential)
};

// What each layout writes for a level; a value outside the enumeration reads as
// "unknown", "UNKN", info's colour and info's priority.
struct LevelNames {
    std::string_view word;             // the plain layout's: "info", "warning", ...
    std::string_view label;            // the terminal layout's: "INFO", "WARN", ...
    int colour = 0;                    // the terminal label's SGR foreground number
    std::string_view journalPriority;  // the journal's syslog priority: "<6>", ...
};
LevelNames levelNames(Level level);

// Appends `value` bare when it is made of ASCII letters, digits, '-' and '.' only
// (or empty), and otherwise double-quoted with escapes.
void appendValue(std::string& out, std::string_view value);

// Appends `time` in the local zone as RFC 3339 to whole seconds ("Z" for offset zero).
void appendLocalTime(std::string& out, Clock::time_point time);

// Appends `time` in the local zone as RFC 3339 with milliseconds
// ("2006-01-02T15:04:05.000+07:00", "Z" for offset zero).
void appendLocalTimeMillis(std::string& out, Clock::time_point time);
// The same from `secondsText`, what appendLocalTime wrote for `time`'s second, for a
// writer that keeps that text for the second.
void appendWithMillis(std::string& out, std::string_view secondsText, Clock::time_point time);
// "2006-01-02T15:04:05": what of appendLocalTime's text comes before the zone.
inline constexpr std::size_t kDateTimeSize = 19;

// The text layouts show a record's credential at the end of its message.
std::string messageWithCredential(const Record& record);

// time="..." level=... msg=... followed by a blank and a line feed.
std::string plainLine(const Record& record);

// Coloured label, [elapsed seconds since `base`], the message filled to 44 code points.
std::string terminalLine(const Record& record, Clock::time_point base);

// {"time":"...","level":"...","msg":"..."} and "credential" for a named one, then a line
// feed; the strings JSON-escaped, so the object stays one line whatever the message holds.
std::string jsonLine(const Record& record);

}  // namespace murla::logging
