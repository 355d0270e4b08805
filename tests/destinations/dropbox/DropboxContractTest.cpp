// The shared RemoteFS contract on the Dropbox adapter against the fake
// service, through the whole stack: keychain secret (the access token), requests.
#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "destinations/dropbox/DropboxRemoteFS.h"
#include "repository/StorageTestSupport.h"
#include "support/ProviderFake.h"
#include "support/RemoteFSContract.h"

namespace vog {
namespace {

using test::RemoteFSContract;

test::RemoteFSContractSubject dropboxSubject() {
  static std::atomic<int> counter{0};
  test::RemoteFSContractSubject subject;
  std::string failure;
  if (test::ProviderFake::shared(test::ProviderFake::Kind::Dropbox, &failure) == nullptr) {
    subject.skipReason = failure;
    return subject;
  }
  test::useInMemoryKeychain();
  Target target = test::makeTarget("dropbox://dropbox/contract", "0B0B0B0B-1111-2222-3333-444444444444");
  EXPECT_TRUE(target.setSecret("dropbox-token", {}).has_value());
  auto fs = std::make_shared<DropboxRemoteFS>(target);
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

INSTANTIATE_TEST_SUITE_P(Dropbox, RemoteFSContract,
                         ::testing::Values(test::RemoteFSContractBackend{"dropbox", dropboxSubject, true, false}),
                         test::remoteFSContractName);

}  // namespace
}  // namespace vog
