// Application secrets over an in-memory keychain, and the labels a user
// stores with secret-tool found through the real Secret Service.
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "groundwork/keychain/AppKeychain.h"
#include "groundwork/keychain/InMemoryKeychain.h"
#include "groundwork/keychain/SecretServiceKeychain.h"
#include "support/PeerProcess.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

class AppKeychainTest : public ::testing::Test {
 protected:
  // Tests use this member to plant items, read them back and force errors behind the store's back,
  // so what the store wrote or asked for is checked without going through the store's own code.
  InMemoryKeychain keychain_;  // copies share its store
  // The factory hands the store a copy of keychain_, and items planted on the member reach the
  // store through it. The lambda captures this, so store_ stays declared after keychain_ and is
  // destroyed before it.
  AppKeychain store_{[this] { return std::make_unique<InMemoryKeychain>(keychain_); }};
};

TEST_F(AppKeychainTest, EncryptionPasswordLivesUnderTheFixedLabelWithTheComputerAsAccount) {
  // The bucket name and the computer's UUID are joined by colons behind a fixed prefix, and the
  // UUID is used a second time as the account.
  EXPECT_EQ(AppKeychain::encryptionPasswordLabelForS3BucketName("my-bucket", "0A1B-UUID"),
            "Vog Encryption:my-bucket:0A1B-UUID");
  // Written straight to the keychain with the label spelled out. Storing through store_ would let
  // a wrong label pass, as long as reading and writing got it wrong in the same way.
  VOG_ASSERT_OK(keychain_.createOrUpdateItemWithLabel("Vog Encryption:my-bucket:0A1B-UUID", "0A1B-UUID",
                                                      std::string_view("pässword")));
  auto password = store_.encryptionPasswordForS3BucketName("my-bucket", "0A1B-UUID");
  ASSERT_TRUE(password) << password.error().description();
  EXPECT_EQ(*password, "pässword");

  // Another computer at the same destination has its own password.
  auto other = store_.encryptionPasswordForS3BucketName("my-bucket", "FFFF-UUID");
  // The keychain's own missing-item error is replaced here: the domain becomes
  // AppKeychainErrorDomain and the text names the bucket and the computer, not the raw label.
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().isErrorWithDomain("AppKeychainErrorDomain", -2));
  EXPECT_EQ(other.error().description(),
            "Encryption password not found in keychain for S3 bucket my-bucket and computer FFFF-UUID");
}

TEST_F(AppKeychainTest, MissingArgumentsAreMinusTwo) {
  struct Case {
    const char* bucket;
    const char* uuid;
    const char* description;
  };
  // Each row leaves one argument empty. The keychain holds nothing, so a lookup would end in -2 as
  // well; only the description shows that the argument was rejected.
  for (const Case& c : {Case{"", "U", "No S3 bucket name given"}, Case{"b", "", "No computerUUID given"}}) {
    auto password = store_.encryptionPasswordForS3BucketName(c.bucket, c.uuid);
    ASSERT_FALSE(password);
    EXPECT_TRUE(password.error().isErrorWithDomain("AppKeychainErrorDomain", -2));
    EXPECT_EQ(password.error().description(), c.description);
  }
}

TEST_F(AppKeychainTest, OtherKeychainFailuresPassUnchanged) {
  const Error refused("KeychainErrorDomain", -25308, "Error reading keychain item: User interaction is not allowed.");
  keychain_.failEveryOperationWith(refused);
  // The whole Error is compared, so the domain must still be KeychainErrorDomain. Only a missing
  // item is translated; a refusal must not look like a password that was never set.
  EXPECT_EQ(store_.encryptionPasswordForS3BucketName("b", "U").error(), refused);
  EXPECT_EQ(store_.emailPassword().error(), refused);
}

TEST_F(AppKeychainTest, TheMemoryTableComesFirstAndIsNotFilledByReads) {
  // The same bucket and computer get a different text in each place, so the value returned tells
  // which of the two answered.
  VOG_ASSERT_OK(keychain_.createOrUpdateItemWithLabel("Vog Encryption:b:U", "U", std::string_view("from keychain")));
  store_.setEncryptionKeyInMemory("from memory", "b", "U");
  EXPECT_EQ(*store_.encryptionPasswordForS3BucketName("b", "U"), "from memory");
  // A keychain that refuses access is not asked at all.
  keychain_.failEveryOperationWith(Error("KeychainErrorDomain", -25308, "locked"));
  EXPECT_EQ(*store_.encryptionPasswordForS3BucketName("b", "U"), "from memory");
}

TEST_F(AppKeychainTest, StoringAnEncryptionPasswordMakesTheItemAfresh) {
  VOG_ASSERT_OK(store_.setEncryptionKeyInKeychain("one", "b", "U", {"/old/app"}));
  // A plain update would keep the access list from creation, and the entry would still show
  // /old/app. Finding /new/app below means that the old item was removed before the new one was
  // made.
  VOG_ASSERT_OK(store_.setEncryptionKeyInKeychain("two", "b", "U", {"/new/app"}));
  auto entry = keychain_.entryForTesting("Vog Encryption:b:U", "U");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->passwordData, bytesFromString("two"));
  EXPECT_EQ(entry->trustedAppPaths, std::vector<std::string>{"/new/app"});
  EXPECT_EQ(entry->service, "Vog Encryption:b:U");
}

TEST_F(AppKeychainTest, EmailPasswordStoredReadAndRemovedByAnEmptyOne) {
  auto missing = store_.emailPassword();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isErrorWithDomain("AppKeychainErrorDomain", -2));
  EXPECT_EQ(missing.error().description(), "Email password not found");

  VOG_ASSERT_OK(store_.setEmailPassword("smtp pass", {}));
  // Read past the store to pin the fixed label and account under which the password is kept.
  EXPECT_EQ(keychain_.existingItemWithLabel("Vog Email", "Vog")->passwordData(), bytesFromString("smtp pass"));
  EXPECT_EQ(*store_.emailPassword(), "smtp pass");

  // An empty password deletes the item instead of storing an empty secret, so the next read
  // reports -2 and not an empty string.
  VOG_ASSERT_OK(store_.setEmailPassword("", {}));
  EXPECT_EQ(store_.emailPassword().error().code(), -2);
  VOG_EXPECT_OK(store_.setEmailPassword("", {}));  // nothing there: still fine
}

TEST(AppKeychainSharedTest, OneStorePerProcess) { EXPECT_EQ(&AppKeychain::shared(), &AppKeychain::shared()); }

// What the README tells users to type is what the system finds.
TEST(AppKeychainSecretServiceTest, FindsTheEncryptionPasswordAsTheReadmeSaysToStoreIt) {
  if (std::getenv("VOG_SECRET_SERVICE") == nullptr)
    VOG_SKIP_FOR_MISSING_PEER("needs the Secret Service: run under scripts/run-with-peers");
  // The process id keeps parallel runs apart, since they may share one Secret Service.
  const std::string uuid = fmt::format("5E3C0000-{}", getpid());
  const std::string label = "Vog Encryption:my-backups:" + uuid;
  int status = -1;
  // printf %s adds no newline, which would otherwise become part of the secret. The label is given
  // twice: --label sets the name shown to people, while the label and account attributes are what
  // a lookup matches.
  test::runCommand(fmt::format("printf %s 'correct horse' | secret-tool store --label='{0}' label '{0}' account {1}",
                               label, uuid),
                   &status);
  ASSERT_EQ(status, 0);
  auto password = AppKeychain::shared().encryptionPasswordForS3BucketName("my-backups", uuid);
  // The item is removed before the result is asserted, because a failing ASSERT leaves the test at
  // once and would leave the item in the keyring.
  SecretServiceKeychain keychain;
  (void)keychain.destroyItemForLabel(label, uuid);
  ASSERT_TRUE(password) << password.error().description();
  EXPECT_EQ(*password, "correct horse");
}

}  // namespace
}  // namespace vog
