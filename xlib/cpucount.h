// How many processors this process may keep busy: what thread counts are
// sized from. A machine's core count overstates it under an affinity mask
// (taskset, a cpuset) or a control group's CPU quota (containers, systemd
// services).
#pragma once

#include <optional>
#include <string>

namespace xplat {

// Processors the process may run on, no more than a CPU quota of its
// control group allows (Linux); the processors of its affinity mask
// (Windows). At least 1.
int UsableCpuCount();

}  // namespace xplat

// The lowest CPU quota, in processors (1.5 for 150 ms in every 100 ms), of
// the control group that selfCgroup (the text of /proc/self/cgroup) names
// and of its ancestors, read from the hierarchy mounted at root
// (/sys/fs/cgroup): cpu.max for version 2, cpu.cfs_quota_us over
// cpu.cfs_period_us for version 1. nullopt where no level sets one.
std::optional<double> CgroupCpuQuota(const std::string& selfCgroup, const std::string& root);

// Processors to plan for: those of the affinity mask, no more than the
// quota rounded up; at least 1.
int UsableCpus(int affinityCpus, std::optional<double> quota);
