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

// time="..." level=... msg=... followed by a blank and a line feed.
std::string plainLine(const Record& record);

// Coloured label, [elapsed seconds since `base`], the message filled to 44 code points.
std::string terminalLine(const Record& record, Clock::time_point base);

}  // namespace murla::logging
