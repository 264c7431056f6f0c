// The CPU quota of a control group, read from a hierarchy laid out in a
// temporary folder as Linux mounts it, and the processors planned for.
#include "xlib/cpucount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Checks how a CPU quota is found and turned into a processor count. Each row of the first test's
// table is written out as files under a fresh temporary root, and CgroupCpuQuota gets the row's
// group text together with that root, so the machine's own control groups play no part. The second
// test needs no files: it passes an affinity count and an optional quota straight to UsableCpus
// and compares the whole number that comes back.
struct QuotaCase {
  const char* name;
  // Text in the form of /proc/self/cgroup, one "id:controllers:path" per line. The v2 line has id
  // 0 and an empty controller list, as in "0::/svc/run".
  const char* selfCgroup;
  // Files under the hierarchy's root: path, first line.
  std::vector<std::pair<const char*, const char*>> files;
  // Quota divided by period, in processors: 150000 over 100000 is 1.5. nullopt means no limit was
  // found, which is not the same as a limit of zero.
  std::optional<double> quota;
};

TEST(CgroupCpuQuota, ReadsTheLowestQuotaOfTheGroupAndItsAncestors) {
  const QuotaCase cases[] = {
      {"v2: a quota of one and a half processors",
       "0::/svc/run\n",
       {{"svc/run/cpu.max", "150000 100000"}},
       1.5},
      {"v2: a parent's lower quota holds for its children",
       "0::/svc/run\n",
       {{"svc/cpu.max", "100000 100000"}, {"svc/run/cpu.max", "max 100000"}},
       1.0},
      {"v2: the group's lower quota beside its parent's",
       "0::/svc/run\n",
       {{"svc/cpu.max", "400000 100000"}, {"svc/run/cpu.max", "200000 50000"}},
       4.0},
      {"v2: no level sets one",
       "0::/svc/run\n",
       {{"svc/cpu.max", "max 100000"}, {"svc/run/cpu.max", "max 100000"}},
       std::nullopt},
      {"v2: a container's own root", "0::/\n", {{"cpu.max", "200000 100000"}}, 2.0},
      {"v2: no files at all", "0::/svc\n", {}, std::nullopt},
      {"v2: a cpu.max that is not two numbers",
       "0::/svc\n",
       {{"svc/cpu.max", "150000"}},
       std::nullopt},
      {"v2: a negative quota", "0::/svc\n", {{"svc/cpu.max", "-5 100000"}}, std::nullopt},
      {"v1: cpu and cpuacct mounted together",
       "12:memory:/docker/x\n5:cpu,cpuacct:/docker/x\n",
       {{"cpu,cpuacct/docker/x/cpu.cfs_quota_us", "50000"},
        {"cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000"}},
       0.5},
      {"v1: mounted as cpu alone",
       "3:cpuacct,cpu:/svc\n",
       {{"cpu/svc/cpu.cfs_quota_us", "300000"}, {"cpu/svc/cpu.cfs_period_us", "100000"}},
       3.0},
      {"v1: a quota of -1 is none",
       "5:cpu,cpuacct:/svc\n",
       {{"cpu,cpuacct/svc/cpu.cfs_quota_us", "-1"},
        {"cpu,cpuacct/svc/cpu.cfs_period_us", "100000"}},
       std::nullopt},
      {"v1: a quota without its period",
       "5:cpu:/svc\n",
       {{"cpu/svc/cpu.cfs_quota_us", "300000"}},
       std::nullopt},
      {"v1: another controller's files do not count",
       "4:cpuset:/svc\n",
       {{"cpuset/svc/cpu.cfs_quota_us", "100000"}, {"cpuset/svc/cpu.cfs_period_us", "100000"}},
       std::nullopt},
      {"v1 and v2 together: the lower",
       "5:cpu:/a\n0::/b\n",
       {{"cpu/a/cpu.cfs_quota_us", "300000"},
        {"cpu/a/cpu.cfs_period_us", "100000"},
        {"b/cpu.max", "250000 100000"}},
       2.5},
      {"lines that are no group", "garbage\n\n", {{"cpu.max", "100000 100000"}}, std::nullopt},
  };
  for (const QuotaCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each row, since a file left by an earlier row could supply a quota to a later
    // one.
    TempDir root;
    for (const auto& [path, line] : c.files) {
      const fs::path file = fs::path(root.path()) / path;
      // An ofstream creates no folders, so the group's whole path has to exist first.
      fs::create_directories(file.parent_path());
      // The unnamed stream is closed at the end of this statement, so the line is on file before
      // CgroupCpuQuota reads it.
      std::ofstream(file) << line << "\n";
    }
    const std::optional<double> quota = CgroupCpuQuota(c.selfCgroup, root.path());
    // Fatal on a mismatch, so the dereference of c.quota below is reached only when both sides
    // hold a value.
    ASSERT_EQ(quota.has_value(), c.quota.has_value());
    if (quota) {
      EXPECT_DOUBLE_EQ(*quota, *c.quota);
    }
  }
}

TEST(UsableCpus, TheAffinityMaskCappedByTheQuotaRoundedUp) {
  // A quota of 1.5 under a mask of 15 gives 2, and 0.2 gives 1, since a fraction rounds up. A
  // quota of 8 cannot raise a mask of 2. Counts of 0 and -3 come out as 1, so the result stays
  // usable as a thread count.
  const struct {
    int affinity;
    std::optional<double> quota;
    int cpus;
  } cases[] = {
      {15, std::nullopt, 15}, {15, 1.5, 2}, {15, 2.0, 2}, {2, 8.0, 2}, {4, 0.2, 1},
      {0, std::nullopt, 1},   {-3, 4.0, 1},
  };
  for (const auto& c : cases) {
    // In the trace -1 stands for no quota.
    SCOPED_TRACE(testing::Message()
                 << c.affinity << " cpus, quota " << (c.quota ? *c.quota : -1.0));
    EXPECT_EQ(UsableCpus(c.affinity, c.quota), c.cpus);
  }
}

}  // namespace
