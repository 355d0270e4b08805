// The cores a process may use: its affinity mask (as taskset sets it) and a
// control group's CPU quota, read from a cgroup tree laid out in a scratch
// folder as the kernel lays out /sys/fs/cgroup.
#include <sched.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "groundwork/shared/CpuBudget.h"
#include "groundwork/shared/ThreadPool.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

TEST(CpuBudgetTest, QuotasInBothCgroupFormats) {
  struct Case {
    std::string_view text;
    std::optional<unsigned> cores;
  };
  const Case v2[] = {{"max 100000\n", std::nullopt}, {"200000 100000\n", 2u}, {"150000 100000", 2u},
                     {"50000 100000\n", 1u},         {"800000 100000", 8u},   {"", std::nullopt},
                     {"garbage", std::nullopt},      {"0 100000", std::nullopt}};
  for (const auto& c : v2) EXPECT_EQ(CpuBudget::coresOfCpuMax(c.text), c.cores) << c.text;
  EXPECT_EQ(CpuBudget::coresOfCfsQuota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(CpuBudget::coresOfCfsQuota("300000\n", "100000\n"), 3u);
  EXPECT_EQ(CpuBudget::coresOfCfsQuota("250000\n", "100000\n"), 3u);
  EXPECT_EQ(CpuBudget::coresOfCfsQuota("x", "100000"), std::nullopt);
}

// A quota on a group above the process's own binds too, and the tightest
// one on the way to the root wins, in the unified (v2) and in the v1 layout.
TEST(CpuBudgetTest, TightestQuotaOnTheWayToTheRoot) {
  test::ScratchDir dir;
  const std::string root = dir.path().string();
  test::writeFile(dir / "cpu.max", "max 100000\n");
  test::writeFile(dir / "machine/cpu.max", "200000 100000\n");
  test::writeFile(dir / "machine/job/cpu.max", "max 100000\n");
  EXPECT_EQ(CpuBudget::quotaCores("0::/machine/job\n", root), 2u);
  test::writeFile(dir / "machine/job/cpu.max", "100000 100000\n");
  EXPECT_EQ(CpuBudget::quotaCores("0::/machine/job\n", root), 1u);
  EXPECT_EQ(CpuBudget::quotaCores("0::/\n", root), std::nullopt);
  EXPECT_EQ(CpuBudget::quotaCores("0::/elsewhere\n", root), std::nullopt);

  test::writeFile(dir / "cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
  test::writeFile(dir / "cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  test::writeFile(dir / "cpu,cpuacct/svc/cpu.cfs_quota_us", "400000\n");
  test::writeFile(dir / "cpu,cpuacct/svc/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(CpuBudget::quotaCores("5:memory:/svc\n4:cpu,cpuacct:/svc\n0::/\n", root), 4u);
  EXPECT_EQ(CpuBudget::quotaCores("4:cpu,cpuacct:/\n", root), std::nullopt);
  EXPECT_EQ(CpuBudget::quotaCores("", root), std::nullopt);
}

// Under taskset (an affinity mask of one core) a pool sized by default gets
// one thread, not one per core of the machine.
TEST(CpuBudgetTest, AffinityMaskBoundsTheDefaultThreadCount) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&all));
  EXPECT_LE(CpuBudget::usableCores(), allowed);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned underMask = 0;
  // On a thread of its own: the mask is the calling thread's.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    underMask = ThreadPool::defaultThreadCount();
  }).join();
  EXPECT_EQ(underMask, 1u);
}

}  // namespace
}  // namespace vog
