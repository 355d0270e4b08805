// The provisioning tool's library over the local destination double: a salt
// made once and kept, the password item in the keychain, and a folder
// configuration that the loader reads back.
#include <gtest/gtest.h>

#include "groundwork/keychain/InMemoryKeychain.h"
#include "groundwork/keychain/KeychainFactory.h"
#include "StorageTestSupport.h"
#include "support/LocalTargetConnection.h"
#include "support/Provisioner.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

// Storing goes through the provisioner and reading through Bucket::bucketsWithTarget, so the two
// sides meet only in the scratch destination and the keychain.
TEST(ProvisionerTest, SaltPasswordAndFolderLoadBack) {
  test::ScratchLibrary library;
  test::ScratchDir destination;
  test::LocalTargetConnection::installAsConnectionMaker(std::make_shared<test::LocalRemoteFS>(destination.path()));
  InMemoryKeychain keychain;
  // The lambda holds a copy of keychain and hands out a further copy on each call, so the load
  // below finds the password only if copies share their items.
  KeychainFactory::setKeychainMakerForTesting([keychain] { return std::make_unique<InMemoryKeychain>(keychain); });
  const Target target = test::makeTarget("http://127.0.0.1:9/provisioned");
  const test::Provisioner provisioner(target, test::kComputerUUID);
  auto salt = provisioner.ensureSalt();
  ASSERT_TRUE(salt) << salt.error().description();
  EXPECT_EQ(salt->size(), 8u);
  // A second call must return the same 8 bytes, not make a new salt.
  EXPECT_EQ(*provisioner.ensureSalt(), *salt);
  VOG_ASSERT_OK(provisioner.storeEncryptionPassword("provisioned pw"));
  test::Provisioner::FolderSpec spec;
  spec.localPath = "/home/ann/Documents";
  // "/b" is given twice: the list read back below is "/b", "/A/x", so the repeat is dropped and
  // first-seen order is kept, not sorted.
  spec.ignoredRelativePaths = {"/b", "/A/x", "/b"};
  spec.excludes = {BucketExclude(4, ".tmp")};
  auto folder = provisioner.createFolder(spec, "provisioned pw");
  ASSERT_TRUE(folder) << folder.error().description();
  auto list = Bucket::bucketsWithTarget(target, test::kComputerUUID, false, nullptr);  // password from the keychain
  ASSERT_TRUE(list) << list.error().description();
  ASSERT_EQ(list->buckets.size(), 1u);
  // The spec sets no name here; the last component of localPath supplies it.
  EXPECT_EQ(list->buckets[0].bucketName(), "Documents");
  EXPECT_EQ(list->buckets[0].toXMLData(), folder->toXMLData());
  EXPECT_EQ(list->buckets[0].ignoredRelativePathList(), (std::vector<std::string>{"/b", "/A/x"}));
  KeychainFactory::setKeychainMakerForTesting({});
  test::LocalTargetConnection::uninstallConnectionMaker();
}

}  // namespace
}  // namespace vog
