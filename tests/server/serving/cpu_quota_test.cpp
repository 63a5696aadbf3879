// The io threads' count under a cgroup CPU quota: cpu.max as the kernel writes it,
// and the tightest quota on the way from the process's cgroup to the mount's root.

#include "server/serving/cpu_quota.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace murla {
namespace {

TEST(CpuQuota, CpusOfCpuMax) {
    struct Case {
        const char* text;
        std::optional<int> cpus;
    };
    const Case cases[] = {
        {"max 100000\n", std::nullopt},      // no quota: the kernel's default
        {"20000 100000\n", 1},               // --cpus 0.2: rounded up
        {"100000 100000\n", 1},              // exactly one
        {"100001 100000\n", 2},              // a little over one
        {"150000 100000", 2},                // 1.5, without the line feed
        {"400000 100000\n", 4},              // four
        {"1000 1000\n", 1},                  // the shortest period
        {"2000000 1000000\n", 2},            // the longest period
        {"1 1000000\n", 1},                  // the smallest quota: at least one
        {"", std::nullopt},                  // an empty file
        {"20000\n", std::nullopt},           // no period
        {"20000 0\n", std::nullopt},         // a period of zero
        {"0 100000\n", std::nullopt},        // a quota of zero
        {"-1 100000\n", std::nullopt},       // cgroup v1's "no quota" is no v2 text
        {"20000 100000 x\n", std::nullopt},  // more than two fields
        {"max\n", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cpusOfCpuMax(c.text), c.cpus) << '"' << c.text << '"';
    }
}

// A cgroup2 mount of a test's own: cpu.max files at the given cgroups.
struct CgroupTree {
    std::filesystem::path root;
    CgroupTree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "murla-cgroup.XXXXXX");
        root = ::mkdtemp(pattern.data());
    }
    ~CgroupTree() { std::filesystem::remove_all(root); }
    void quota(const std::string& cgroup, const char* cpuMax) const {
        const std::filesystem::path dir = root / cgroup.substr(1);
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "cpu.max") << cpuMax;
    }
};

TEST(CpuQuota, TheTightestOnTheWayToTheRoot) {
    const CgroupTree tree;
    const std::string root = tree.root.string();
    tree.quota("/system.slice/murla.service", "max 100000\n");
    EXPECT_EQ(cgroupCpuQuota("0::/system.slice/murla.service\n", root.c_str()), std::nullopt)
        << "no quota anywhere";

    tree.quota("/system.slice", "300000 100000\n");
    EXPECT_EQ(cgroupCpuQuota("0::/system.slice/murla.service\n", root.c_str()), 3)
        << "the parent's";
    tree.quota("/system.slice/murla.service", "120000 100000\n");
    EXPECT_EQ(cgroupCpuQuota("0::/system.slice/murla.service\n", root.c_str()), 2)
        << "the own, tighter";
    tree.quota("/system.slice", "50000 100000\n");
    EXPECT_EQ(cgroupCpuQuota("0::/system.slice/murla.service\n", root.c_str()), 1)
        << "the parent's, tighter";

    // Under a cgroup namespace the process's cgroup is the mount's root.
    tree.quota("/", "200000 100000\n");
    EXPECT_EQ(cgroupCpuQuota("0::/\n", root.c_str()), 2);
    EXPECT_EQ(cgroupCpuQuota("0::/elsewhere\n", root.c_str()), 2) << "a cgroup without cpu.max";

    // cgroup v1 alone: no unified line, no quota read.
    EXPECT_EQ(cgroupCpuQuota("12:cpu,cpuacct:/system.slice\n", root.c_str()), std::nullopt);
    EXPECT_EQ(cgroupCpuQuota("12:cpu,cpuacct:/x\n0::/system.slice/murla.service\n", root.c_str()),
              1);
    EXPECT_EQ(cgroupCpuQuota("", root.c_str()), std::nullopt);
}

}  // namespace
}  // namespace murla
