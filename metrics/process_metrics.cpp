// /proc/self/stat holds the process's name in parentheses, which may itself hold blanks
// and parentheses, so the fields are counted from the last ')'. The boot instant comes
// from the clocks, not from /proc/stat's btime: a unit with ProcSubset=pid hides
// /proc/stat.

#include "metrics/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>

#include "system/read_file.h"
#include "text/decimal.h"

namespace murla::metrics {
namespace {

// Fields of /proc/self/stat as proc(5) numbers them, from 1.
constexpr int kUserTicks = 14;
constexpr int kSystemTicks = 15;
constexpr int kStartTicks = 22;
constexpr int kVirtualBytes = 23;
constexpr int kResidentPages = 24;
constexpr std::size_t kProcFileLimit = 64 * 1024;

// The whole of a small file of /proc, or "" when it cannot be read.
std::string wholeFile(const char* path) {
    return readRegularFile(path, kProcFileLimit).content;
}

double clockSeconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Unix seconds at boot, taken once: CLOCK_BOOTTIME counts from boot, as the start
// ticks of /proc/self/stat do, and CLOCK_REALTIME from the epoch. Once, so that a step
// of the wall clock later does not move the process's start time.
double bootInstant() {
    static const double instant = clockSeconds(CLOCK_REALTIME) - clockSeconds(CLOCK_BOOTTIME);
    return instant;
}

std::optional<double> openDescriptors() {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
    if (!dir) return std::nullopt;
    double count = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        // Skips "." and ".."; the other entries are named by descriptor number.
        if (entry->d_name[0] != '.') ++count;
    }
    return count - 1;  // the listing's own descriptor
}

std::optional<double> descriptorLimit() {
    rlimit limit{};
    // The soft limit is the one that makes opening fail, so it is reported and not the hard one.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return static_cast<double>(limit.rlim_cur);
}

}  // namespace

std::optional<ProcessFigures> parseProcessFigures(std::string_view selfStat, double bootSeconds,
                                                  long ticksPerSecond, long pageBytes) {
    const std::size_t nameEnd = selfStat.rfind(')');
    if (nameEnd == std::string_view::npos || ticksPerSecond <= 0 || pageBytes <= 0) {
        return std::nullopt;
    }
    // Field 3 (the state) follows the name and a blank. Only the fields read here are
    // numbers that are never negative (the terminal's group, field 8, may be -1).
    std::array<std::uint64_t, kResidentPages + 1> fields{};
    std::string_view rest = selfStat.substr(nameEnd + 1);
    for (int field = 3; field <= kResidentPages; ++field) {
        const std::size_t begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(begin);
        const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
        if (field == kUserTicks || field == kSystemTicks || field >= kStartTicks) {
            const auto value = parseDecimal(rest.substr(0, end));
            if (!value) return std::nullopt;
            fields[field] = *value;
        }
        rest.remove_prefix(end);
    }
    const auto ticks = static_cast<double>(ticksPerSecond);
    ProcessFigures figures;
    figures.cpuSeconds = static_cast<double>(fields[kUserTicks] + fields[kSystemTicks]) / ticks;
    figures.residentBytes =
        static_cast<double>(fields[kResidentPages]) * static_cast<double>(pageBytes);
    figures.virtualBytes = static_cast<double>(fields[kVirtualBytes]);
    figures.startTimeSeconds = bootSeconds + static_cast<double>(fields[kStartTicks]) / ticks;
    return figures;
}

std::optional<ProcessFigures> readProcessFigures() {
    std::optional<ProcessFigures> figures =
        parseProcessFigures(wholeFile("/proc/self/stat"), bootInstant(), ::sysconf(_SC_CLK_TCK),
                            ::sysconf(_SC_PAGESIZE));
    if (figures) {
        figures->openFds = openDescriptors();
        figures->maxFds = descriptorLimit();
    }
    return figures;
}

}  // namespace murla::metrics
