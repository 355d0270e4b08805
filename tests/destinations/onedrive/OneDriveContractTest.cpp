// The shared RemoteFS contract on the OneDrive adapter against the fake
// service, through the whole stack: keychain secret, token grant, requests.
#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "destinations/oauth/OAuthClientCredentials.h"
#include "destinations/onedrive/OneDriveRemoteFS.h"
#include "destinations/onedrive/OneDriveTargetConnection.h"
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


template <class T>
std::optional<Error> errorOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Without a keychain secret every forwarded operation fails with -25 and
// sends nothing, while the fixed answers still come; the secret is read once,
// on the first operation, and the client kept. Target::newConnection makes
// this provider's connection.
TEST(OneDriveRemoteFSTest, TheSecretIsReadOnceAndItsAbsenceFailsOnlyTheForwardedOperations) {
  std::string failure;
  if (test::ProviderFake::shared(test::ProviderFake::Kind::OneDrive, &failure) == nullptr)
    VOG_SKIP_FOR_MISSING_PEER(failure);
  test::useInMemoryKeychain();
  OAuthClientCredentials::setOverrideForTesting(OAuthClientCredentials::kOneDrive,
                                                OAuthClientCredentials{"0000000040A1B2C3", ""});
  Target target = test::makeTarget("onedrive://onedrive/secrets", "5EC5EC5E-1111-2222-3333-444444444444");
  (void)target.deleteSecret();
  OneDriveRemoteFS fs(target);
  const std::string path = "/secrets/file";
  std::uint64_t size = 0;
  bool isDirectory = false;
  const std::vector<std::optional<Error>> forwarded = {
      errorOf(fs.fileExistsAtPath(path, &size, nullptr)),
      errorOf(fs.fileExistsAtPathIsDirectory(path, &isDirectory, nullptr)),
      errorOf(fs.contentsOfDirectoryAtPath(path, nullptr)),
      errorOf(fs.contentsOfFileAtPath(path, nullptr, nullptr)),
      errorOf(fs.writeData(Bytes{1}, path, nullptr, nullptr)),
      errorOf(fs.removeItemAtPath(path, nullptr)),
      errorOf(fs.createDirectoryAtPath(path, true, nullptr)),
      errorOf(fs.sizeOfItemAtPath(path, nullptr)),
      errorOf(fs.pathsOfObjectsAtPath(path, nullptr)),
      errorOf(fs.freeBytesAtPath(path, nullptr)),
  };
  for (const auto& e : forwarded) {
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->code(), ErrorCode::SecretMissing) << e->description();
  }
  EXPECT_EQ(fs.errorDomain(), "RemoteFSErrorDomain");
  EXPECT_TRUE(fs.updateFingerprintWithTargetConnectionDelegate(nullptr).has_value());
  EXPECT_EQ(fs.isObjectRestoredAtPath(path, nullptr).error().description(),
            "isObjectRestoredAtPath is not supported by OneDriveRemoteFS");
  EXPECT_EQ(fs.restoreObjectAtPath(path, 1, nullptr, nullptr).error().description(),
            "restoreObjectAtPath is not supported by OneDriveRemoteFS");

  ASSERT_TRUE(target.setSecret("refresh-token", {}).has_value());
  ASSERT_TRUE(fs.writeData(Bytes{1, 2}, path, nullptr, nullptr).has_value());
  ASSERT_TRUE(target.deleteSecret().has_value());
  EXPECT_EQ(fs.sizeOfItemAtPath(path, nullptr).value_or(0), 2u);
  // A folder path answers the same with and without its trailing "/".
  for (const char* folder : {"/secrets", "/secrets/"}) {
    isDirectory = false;
    EXPECT_TRUE(fs.fileExistsAtPathIsDirectory(folder, &isDirectory, nullptr).value_or(false)) << folder;
    EXPECT_TRUE(isDirectory) << folder;
  }

  auto connection = target.newConnection();
  ASSERT_TRUE(connection.has_value());
  EXPECT_NE(dynamic_cast<OneDriveTargetConnection*>(connection->get()), nullptr);
}

}  // namespace
}  // namespace vog
