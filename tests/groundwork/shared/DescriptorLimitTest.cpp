/*
 * Checks that the soft limit on open descriptors can be raised to the hard limit, by first
 * lowering the test process's own limit to 32.
 */
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "groundwork/shared/DescriptorLimit.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

TEST(DescriptorLimitTest, SoftLimitIsRaisedToTheHardLimit) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower";
  struct rlimit lowered = saved;
  lowered.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto raised = DescriptorLimit::raiseSoftLimitToHardLimit();
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // The results are checked after the saved limits are back, because a failed assertion returns at
  // once and would leave later tests with the changed limit.
  VOG_ASSERT_OK(raised);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(*raised, static_cast<std::uint64_t>(saved.rlim_max));
  // Already at the hard limit: nothing to do, same answer.
  EXPECT_EQ(DescriptorLimit::raiseSoftLimitToHardLimit().value(), static_cast<std::uint64_t>(saved.rlim_max));
}

}  // namespace
}  // namespace vog
