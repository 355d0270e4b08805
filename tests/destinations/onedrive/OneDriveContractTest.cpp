// The shared RemoteFS contract on the OneDrive adapter against the fake
// service, through the whole stack: keychain secret, token grant, requests.
#include <gtest/gtest.h>

#include "destinations/onedrive/OneDriveRemoteFS.h"
#include "destinations/onedrive/OneDriveTargetConnection.h"
#include "support/ProviderAdapterChecks.h"

namespace vog {
namespace {

using test::RemoteFSContract;

const test::ProviderAdapterCase kOneDrive{test::ProviderFake::Kind::OneDrive, "onedrive://onedrive", "refresh-token",
                                          "OneDriveRemoteFS"};

test::RemoteFSContractSubject oneDriveSubject() {
  return test::providerContractSubject<OneDriveRemoteFS>(kOneDrive, "0D0D0D0D-1111-2222-3333-444444444444");
}

INSTANTIATE_TEST_SUITE_P(OneDrive, RemoteFSContract,
                         ::testing::Values(test::RemoteFSContractBackend{"onedrive", oneDriveSubject, true, false,
                                                                         true}),
                         test::remoteFSContractName);

TEST(OneDriveRemoteFSTest, TheSecretIsReadOnceAndItsAbsenceFailsOnlyTheForwardedOperations) {
  test::checkSecretReadOnceAndItsAbsenceFailsOnlyForwardedOperations<OneDriveRemoteFS, OneDriveTargetConnection>(
      kOneDrive);
}

}  // namespace
}  // namespace vog
