// CpuBudget tells how many cores this process may keep busy: the cores of
// its CPU affinity mask (taskset, cpusets), fewer when its control group has
// a CPU quota (a container's --cpus, systemd's CPUQuota). The machine's core
// count alone overstates both, and threads beyond them only queue.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vog {

class CpuBudget {
 public:
  // At least one.
  static unsigned usableCores();

  // The cores a quota grants, rounded up: a cgroup v2 cpu.max line
  // ("200000 100000" is 2; "max 100000" is no quota), or the cgroup v1 pair
  // cpu.cfs_quota_us and cpu.cfs_period_us (a quota of -1 is none).
  static std::optional<unsigned> coresOfCpuMax(std::string_view cpuMax);
  static std::optional<unsigned> coresOfCfsQuota(std::string_view quota, std::string_view period);
  // The tightest quota on the way from the process's control groups (the
  // text of /proc/self/cgroup) up to the root of the hierarchy mounted at
  // cgroupRoot; none when no group on the way has one.
  static std::optional<unsigned> quotaCores(std::string_view procSelfCgroup, const std::string& cgroupRoot);
};

}  // namespace vog
