// The shared RemoteFS contract on the Dropbox adapter against the fake
// service, through the whole stack: keychain secret (the access token), requests.
#include <gtest/gtest.h>

#include "destinations/dropbox/DropboxRemoteFS.h"
#include "destinations/dropbox/DropboxTargetConnection.h"
#include "support/ProviderAdapterChecks.h"

namespace vog {
namespace {

using test::RemoteFSContract;

const test::ProviderAdapterCase kDropbox{test::ProviderFake::Kind::Dropbox, "dropbox://dropbox", "dropbox-refresh",
                                         "DropboxRemoteFS"};

test::RemoteFSContractSubject dropboxSubject() {
  return test::providerContractSubject<DropboxRemoteFS>(kDropbox, "0B0B0B0B-1111-2222-3333-444444444444");
}

INSTANTIATE_TEST_SUITE_P(Dropbox, RemoteFSContract,
                         ::testing::Values(test::RemoteFSContractBackend{"dropbox", dropboxSubject, true, false, true}),
                         test::remoteFSContractName);

TEST(DropboxRemoteFSTest, TheSecretIsReadOnceAndItsAbsenceFailsOnlyTheForwardedOperations) {
  test::checkSecretReadOnceAndItsAbsenceFailsOnlyForwardedOperations<DropboxRemoteFS, DropboxTargetConnection>(
      kDropbox);
}

}  // namespace
}  // namespace vog
