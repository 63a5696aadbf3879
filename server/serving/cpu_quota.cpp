// The CPUs the process may use: its affinity mask, capped by the cgroup v2 quota read
// from cpu.max along its cgroup path.

#include "server/serving/cpu_quota.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "system/read_file.h"
#include "text/decimal.h"

namespace murla {
namespace {

// What /proc and the cgroup files hold is a line or a few; "" when it cannot be read.
constexpr std::size_t kSmallFileLimit = 64 * 1024;

std::string wholeFile(const std::string& path) {
    return readRegularFile(path, kSmallFileLimit).content;
}

// The cgroup v2 path of /proc/self/cgroup's "0::PATH" line, or none (v1 only).
std::optional<std::string_view> unifiedPath(std::string_view selfCgroup) {
    constexpr std::string_view kUnified = "0::";
    for (std::size_t at = 0; at < selfCgroup.size();) {
        const std::size_t end = std::min(selfCgroup.find('\n', at), selfCgroup.size());
        const std::string_view line = selfCgroup.substr(at, end - at);
        if (line.starts_with(kUnified) && line.size() > kUnified.size() &&
            line[kUnified.size()] == '/') {
            return line.substr(kUnified.size());
        }
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> cpusOfCpuMax(std::string_view cpuMax) {
    if (cpuMax.ends_with('\n')) cpuMax.remove_suffix(1);
    const std::size_t blank = cpuMax.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    const std::string_view quotaText = cpuMax.substr(0, blank);
    if (quotaText == "max") return std::nullopt;
    const std::optional<std::uint64_t> quota = parseDecimal(quotaText);
    const std::optional<std::uint64_t> period = parseDecimal(cpuMax.substr(blank + 1));
    // The kernel keeps both within 2^63 µs and the period at 1 s at most.
    if (!quota || !period || *period == 0 || *quota == 0 || *period > 1'000'000) {
        return std::nullopt;
    }
    const std::uint64_t cpus = (*quota + *period - 1) / *period;
    return static_cast<int>(std::min<std::uint64_t>(cpus, 1u << 20));
}

std::optional<int> cgroupCpuQuota(std::string_view selfCgroup, const char* cgroupRoot) {
    const std::optional<std::string_view> path = unifiedPath(selfCgroup);
    if (!path) return std::nullopt;
    std::optional<int> tightest;
    // From the process's own cgroup up to the mount's root, which is a container's own
    // cgroup under a cgroup namespace (the host's root cgroup has no cpu.max).
    for (std::string dir(*path);;) {
        const std::string file = std::string(cgroupRoot) + (dir == "/" ? "" : dir) + "/cpu.max";
        if (const std::optional<int> cpus = cpusOfCpuMax(wholeFile(file))) {
            tightest = std::min(tightest.value_or(*cpus), *cpus);
        }
        if (dir.size() <= 1) break;
        dir.resize(std::max<std::size_t>(dir.rfind('/'), 1));
    }
    return tightest;
}

int availableCpus() {
    int cpus = 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
    const std::optional<int> quota =
        cgroupCpuQuota(wholeFile("/proc/self/cgroup"), "/sys/fs/cgroup");
    return quota ? std::min(cpus, *quota) : cpus;
}

}  // namespace murla
