// The shared RemoteFS contract on the OneDrive adapter against the fake
// service, through the whole stack: keychain secret, token grant, requests.
#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "destinations/oauth/OAuthClientCredentials.h"
#include "destinations/onedrive/OneDriveRemoteFS.h"
#include "repository/StorageTestSupport.h"
#include "support/ProviderFake.h"
#include "support/RemoteFSContract.h"

namespace vog {
namespace {

using test::RemoteFSContract;

test::RemoteFSContractSubject oneDriveSubject() {
  static std::atomic<int> counter{0};
  test::RemoteFSContractSubject subject;
  std::string failure;
  if (test::ProviderFake::shared(test::ProviderFake::Kind::OneDrive, &failure) == nullptr) {
    subject.skipReason = failure;
    return subject;
  }
  test::useInMemoryKeychain();
  OAuthClientCredentials::setOverrideForTesting(OAuthClientCredentials::kOneDrive,
                                                OAuthClientCredentials{"0000000040A1B2C3", ""});
  Target target = test::makeTarget("onedrive://onedrive/contract", "0D0D0D0D-1111-2222-3333-444444444444");
  EXPECT_TRUE(target.setSecret("refresh-token", {}).has_value());
  auto fs = std::make_shared<OneDriveRemoteFS>(target);
  // Small limits so that paging and upload sessions take part in every test.
  auto client = fs->client();
  EXPECT_TRUE(client.has_value());
  if (client) {
    (*client)->setPageSizeForTesting(2);
    (*client)->setUploadLimitsForTesting(1000, 700);
  }
  subject.fs = fs;
  subject.root = fmt::format("/contract/r{}", counter++);
  return subject;
}

INSTANTIATE_TEST_SUITE_P(OneDrive, RemoteFSContract,
                         ::testing::Values(test::RemoteFSContractBackend{"onedrive", oneDriveSubject, true, false}),
                         test::remoteFSContractName);

}  // namespace
}  // namespace vog
