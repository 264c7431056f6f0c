// The processors a process may use, under an affinity mask.
#include <gtest/gtest.h>
#include <sched.h>

#include "xlib/cpucount.h"

namespace {

// Puts the calling thread's affinity mask back as it was.
class AffinityKeeper {
 public:
  AffinityKeeper() {
    CPU_ZERO(&saved_);
    ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
  }
  ~AffinityKeeper() {
    if (ok_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  bool ok() const { return ok_; }
  const cpu_set_t& saved() const { return saved_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

// The first count processors of the mask.
cpu_set_t FirstOf(const cpu_set_t& mask, int count) {
  cpu_set_t some;
  CPU_ZERO(&some);
  for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) {
      CPU_SET(cpu, &some);
      --count;
    }
  }
  return some;
}

TEST(UsableCpuCount, CountsOnlyTheProcessorsOfTheAffinityMask) {
  const AffinityKeeper keeper;
  ASSERT_TRUE(keeper.ok());
  const int all = CPU_COUNT(&keeper.saved());
  ASSERT_GE(all, 1);
  EXPECT_GE(xplat::UsableCpuCount(), 1);
  EXPECT_LE(xplat::UsableCpuCount(), all);

  cpu_set_t one = FirstOf(keeper.saved(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(xplat::UsableCpuCount(), 1);
  if (all >= 2) {
    cpu_set_t two = FirstOf(keeper.saved(), 2);
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    // A quota may allow fewer, never more.
    EXPECT_GE(xplat::UsableCpuCount(), 1);
    EXPECT_LE(xplat::UsableCpuCount(), 2);
  }
}

}  // namespace
