// Checks shared by the adapters of the providers that ProviderFake serves
// (OneDrive, Dropbox): the RemoteFS contract subject with small paging and
// upload limits, and the keychain-secret behaviour of the adapter.
#pragma once
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "destinations/oauth/OAuthClientCredentials.h"
#include "repository/StorageTestSupport.h"
#include "support/PeerProcess.h"
#include "support/ProviderFake.h"
#include "support/RemoteFSContract.h"
#include "support/ResultAssertions.h"

namespace vog::test {

struct ProviderAdapterCase {
  ProviderFake::Kind kind;
  // Target endpoint without its path, e.g. "dropbox://dropbox".
  std::string endpoint;
  // The keychain secret the adapter reads (an access or a refresh token).
  std::string secret;
  // The adapter's class name, as its refusals show it.
  std::string adapterName;
};

// The providers' fakes answer the token grants for these registrations.
inline void useFakeOAuthClient() {
  OAuthClientCredentials::setOverrideForTesting(OAuthClientCredentials::kOneDrive,
                                                OAuthClientCredentials{"0000000040A1B2C3", ""});
  OAuthClientCredentials::setOverrideForTesting(OAuthClientCredentials::kDropbox,
                                                OAuthClientCredentials{"dropbox-client-id", "dropbox-client-secret"});
}

// A fresh contract subject on adapter FS, with limits small enough that
// paging and upload sessions take part in every test.
template <class FS>
RemoteFSContractSubject providerContractSubject(const ProviderAdapterCase& c, const std::string& uuid) {
  static std::atomic<int> counter{0};
  RemoteFSContractSubject subject;
  std::string failure;
  if (ProviderFake::shared(c.kind, &failure) == nullptr) {
    subject.skipReason = failure;
    return subject;
  }
  useInMemoryKeychain();
  useFakeOAuthClient();
  Target target = makeTarget(c.endpoint + "/contract", uuid);
  VOG_EXPECT_OK(target.setSecret(c.secret, {}));
  auto fs = std::make_shared<FS>(target);
  auto client = fs->client();
  VOG_EXPECT_OK(client);
  if (client) {
    (*client)->setPageSizeForTesting(2);
    (*client)->setUploadLimitsForTesting(1000, 700);
  }
  subject.fs = fs;
  subject.root = fmt::format("/contract/r{}", counter++);
  return subject;
}

template <class T>
std::optional<Error> errorOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Without a keychain secret every forwarded operation fails with -25 and
// sends nothing, while the fixed answers still come; the secret is read once,
// on the first operation, and the client kept. Target::newConnection makes
// this provider's connection (Connection).
template <class FS, class Connection>
void checkSecretReadOnceAndItsAbsenceFailsOnlyForwardedOperations(const ProviderAdapterCase& c) {
  std::string failure;
  if (ProviderFake::shared(c.kind, &failure) == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure);
  useInMemoryKeychain();
  useFakeOAuthClient();
  Target target = makeTarget(c.endpoint + "/secrets", "5EC5EC5E-1111-2222-3333-444444444444");
  (void)target.deleteSecret();
  FS fs(target);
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
  VOG_EXPECT_OK(fs.updateFingerprintWithTargetConnectionDelegate(nullptr));
  EXPECT_EQ(fs.isObjectRestoredAtPath(path, nullptr).error().description(),
            "isObjectRestoredAtPath is not supported by " + c.adapterName);
  EXPECT_EQ(fs.restoreObjectAtPath(path, 1, nullptr, nullptr).error().description(),
            "restoreObjectAtPath is not supported by " + c.adapterName);

  VOG_ASSERT_OK(target.setSecret(c.secret, {}));
  VOG_ASSERT_OK(fs.writeData(Bytes{1, 2}, path, nullptr, nullptr));
  VOG_ASSERT_OK(target.deleteSecret());
  EXPECT_EQ(fs.sizeOfItemAtPath(path, nullptr).value_or(0), 2u);
  // A folder path answers the same with and without its trailing "/".
  for (const char* folder : {"/secrets", "/secrets/"}) {
    isDirectory = false;
    EXPECT_TRUE(fs.fileExistsAtPathIsDirectory(folder, &isDirectory, nullptr).value_or(false)) << folder;
    EXPECT_TRUE(isDirectory) << folder;
  }

  auto connection = target.newConnection();
  VOG_ASSERT_OK(connection);
  EXPECT_NE(dynamic_cast<Connection*>(connection->get()), nullptr);
}

}  // namespace vog::test
