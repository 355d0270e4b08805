#include <gtest/gtest.h>

#include "support/PeerProcess.h"
#include "support/ResultAssertions.h"

#include "groundwork/http/HTTPTimeoutSetting.h"
#include "groundwork/settings/UserDefaults.h"

namespace vog {
namespace {

// The time-out follows the user default at every read: unset and 0 mean 90.
TEST(HTTPTimeoutSettingTest, FollowsTheUserDefault) {
  if (!std::getenv("VOG_SECRET_SERVICE")) VOG_SKIP_FOR_MISSING_PEER("needs the scratch HOME of scripts/run-with-peers");
  HTTPTimeoutSetting::setOverrideForTesting(std::nullopt);
  auto& defaults = UserDefaults::standardUserDefaults();
  VOG_ASSERT_OK(defaults.removeObjectForKey("HTTPTimeoutSeconds"));
  EXPECT_EQ(HTTPTimeoutSetting::seconds(), 90);
  VOG_ASSERT_OK(defaults.setInteger(0, "HTTPTimeoutSeconds"));
  EXPECT_EQ(HTTPTimeoutSetting::seconds(), 90);
  VOG_ASSERT_OK(defaults.setInteger(7, "HTTPTimeoutSeconds"));
  EXPECT_EQ(HTTPTimeoutSetting::seconds(), 7);
  VOG_ASSERT_OK(defaults.setDouble(2.5, "HTTPTimeoutSeconds"));
  EXPECT_EQ(HTTPTimeoutSetting::seconds(), 2.5);
  VOG_ASSERT_OK(defaults.removeObjectForKey("HTTPTimeoutSeconds"));
}

}  // namespace
}  // namespace vog
