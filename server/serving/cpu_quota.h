#pragma once
// How many CPUs the process may use: the CPUs of its affinity mask, and fewer when its
// cgroup (v2) has a CPU quota, so that a container limited to 0.2 CPUs of 15 runs one
// io thread, not fifteen.

#include <optional>
#include <string_view>

namespace murla {

// The CPUs a cpu.max text ("QUOTA PERIOD", in microseconds) grants, rounded up and at
// least 1; none for "max" (no quota) or a text the kernel does not write.
std::optional<int> cpusOfCpuMax(std::string_view cpuMax);

// The tightest quota of the process's cgroup and those above it, read from
// `cgroupRoot` (the cgroup2 mount) along the path in `selfCgroup` (/proc/self/cgroup's
// text, whose "0::" line names it), the mount's own root included; none when no
// cgroup on the way has one.
std::optional<int> cgroupCpuQuota(std::string_view selfCgroup, const char* cgroupRoot);

// The io threads to start when no setting says: the affinity mask's CPUs, capped by
// the cgroup's quota; at least 1.
int availableCpus();

}  // namespace murla
