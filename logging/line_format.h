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
};

std::string_view levelWord(Level level);      // "info", "warning", ..., "unknown"
std::string_view terminalLabel(Level level);  // "INFO", "WARN", ..., "UNKN"
int levelColour(Level level);                 // SGR foreground number

// Appends `value` bare when it is made of ASCII letters, digits, '-' and '.' only
// (or empty), and otherwise double-quoted with escapes.
void appendValue(std::string& out, std::string_view value);

// Appends `time` in the local zone as RFC 3339 to whole seconds ("Z" for offset zero).
void appendLocalTime(std::string& out, Clock::time_point time);

// time="..." level=... msg=... followed by a blank and a line feed.
std::string plainLine(const Record& record);

// Coloured label, [elapsed seconds since `base`], the message filled to 44 code points.
std::string terminalLine(const Record& record, Clock::time_point base);

}  // namespace murla::logging
