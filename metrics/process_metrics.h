#pragma once
// The process's own figures as every Prometheus exporter names them (process_*), read
// from /proc/self when a scrape asks: prometheus-cpp has no collector for them.

#include <optional>
#include <string_view>

namespace murla::metrics {

struct ProcessFigures {
    double cpuSeconds = 0;  // user and system time
    double residentBytes = 0;
    double virtualBytes = 0;
    double startTimeSeconds = 0;    // Unix seconds
    std::optional<double> openFds;  // none when /proc/self/fd cannot be listed
    std::optional<double> maxFds;   // none when the limit is unlimited
};

// The figures now, or none when /proc/self/stat cannot be read.
std::optional<ProcessFigures> readProcessFigures();

// From the text of /proc/self/stat, with the boot instant in Unix seconds, the clock's
// ticks per second and the page size; none when the text is not as Linux writes it.
std::optional<ProcessFigures> parseProcessFigures(std::string_view selfStat, double bootSeconds,
                                                  long ticksPerSecond, long pageBytes);

}  // namespace murla::metrics
