// Behaviour that every keychain must share, run against the in-memory
// keychain and, inside scripts/run-with-peers, against the real Secret Service.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/PeerProcess.h"
#include "support/ResultAssertions.h"

#include "groundwork/keychain/InMemoryKeychain.h"
#include "groundwork/keychain/SecretServiceKeychain.h"
#include "groundwork/shared/Log.h"

namespace vog {
namespace {

// Labels unique to this process: the Secret Service is shared by tests running in parallel.
std::string uniqueName(std::string_view base) {
  // The process id separates processes and the counter separates calls within one, for example
  // "Vog Contract 4242-0" and then "Vog Contract 4242-1".
  static std::atomic<int> counter{0};
  return fmt::format("{} {}-{}", base, getpid(), counter++);
}

// One row of the test matrix. make is a factory, not an instance, so each test builds its own
// keychain, and nothing is built for a test that is skipped.
struct KeychainKind {
  std::string name;
  std::function<std::unique_ptr<Keychain>()> make;
  bool needsSecretService;
};

// captureLine receives nothing but the line, so the vector it fills has to be reachable through a
// global. While this is null, lines are dropped.
std::vector<std::string>* gLogLines = nullptr;
void captureLine(const std::string& line) {
  if (gLogLines != nullptr) gLogLines->push_back(line);
}

class KeychainContractTest : public ::testing::TestWithParam<KeychainKind> {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the bodies may use keychain_ without
    // checking it.
    if (GetParam().needsSecretService && std::getenv("VOG_SECRET_SERVICE") == nullptr)
      VOG_SKIP_FOR_MISSING_PEER("needs the Secret Service: run under scripts/run-with-peers");
    keychain_ = GetParam().make();
    label_ = uniqueName("Vog Contract");
  }
  void TearDown() override {
    // TearDown also runs after a skip, when keychain_ is still null. Only accounts A and B are
    // removed; a test that creates an item under another account or label must delete it itself.
    if (keychain_) {
      (void)keychain_->destroyItemForLabel(label_, "A");
      (void)keychain_->destroyItemForLabel(label_, "B");
    }
  }
  std::unique_ptr<Keychain> keychain_;
  std::string label_;
};

TEST_P(KeychainContractTest, MissingItemIsCodeMinusTwoNamingLabelAndAccount) {
  auto item = keychain_->existingItemWithLabel(label_, "A");
  ASSERT_FALSE(item);
  EXPECT_TRUE(item.error().isErrorWithDomain("KeychainErrorDomain", -2));
  // The text has to name both halves of the identity, since the same label may exist under another
  // account.
  EXPECT_EQ(item.error().description(), fmt::format("No keychain item found with label {} account A", label_));
  EXPECT_EQ(keychain_->errorDomain(), "KeychainErrorDomain");
}

TEST_P(KeychainContractTest, CreateReadUpdateListAndDestroy) {
  // The literal is split because a hex escape takes in every hex digit that follows: the c of
  // "cret" would be read as part of \xa9. The two bytes are the UTF-8 form of é, so the secret is
  // not plain ASCII.
  const Bytes first = bytesFromString("first s\xc3\xa9" "cret");
  auto created = keychain_->createOrUpdateItemWithLabel(label_, "A", first);
  ASSERT_TRUE(created) << created.error().description();
  // The call returns the item as stored, so a caller needs no second read.
  EXPECT_EQ(*created, KeychainItem(label_, "A", first));

  auto read = keychain_->existingItemWithLabel(label_, "A");
  ASSERT_TRUE(read) << read.error().description();
  EXPECT_EQ(read->passwordData(), first);
  // The account is part of the identity.
  EXPECT_EQ(keychain_->existingItemWithLabel(label_, "B").error().code(), -2);

  // The first write finds A present and must replace its secret; the second must add B without
  // touching A. The account list below would expose a duplicate left by the update.
  VOG_ASSERT_OK(keychain_->createOrUpdateItemWithLabel(label_, "A", std::string_view("second")));
  VOG_ASSERT_OK(keychain_->createOrUpdateItemWithLabel(label_, "B", std::string_view("other")));
  EXPECT_EQ(keychain_->existingItemWithLabel(label_, "A")->passwordData(), bytesFromString("second"));

  auto accounts = keychain_->existingAccountNamesWithLabel(label_);
  ASSERT_TRUE(accounts) << accounts.error().description();
  // The order of the names is not part of the contract, so they are sorted before the comparison.
  std::sort(accounts->begin(), accounts->end());
  EXPECT_EQ(*accounts, (std::vector<std::string>{"A", "B"}));

  VOG_ASSERT_OK(keychain_->destroyItemForLabel(label_, "A"));
  EXPECT_EQ(keychain_->existingItemWithLabel(label_, "A").error().code(), -2);
  // Deleting A must match on the account too; a delete by label alone would take B with it.
  EXPECT_EQ(keychain_->existingItemWithLabel(label_, "B")->passwordData(), bytesFromString("other"));
  // Destroying what is not there succeeds.
  VOG_EXPECT_OK(keychain_->destroyItemForLabel(label_, "A"));
}

// Listing differs from reading: no match is a success with an empty list, where
// existingItemWithLabel gives error -2.
TEST_P(KeychainContractTest, ListingAnUnusedLabelIsEmpty) {
  auto accounts = keychain_->existingAccountNamesWithLabel(label_);
  ASSERT_TRUE(accounts) << accounts.error().description();
  EXPECT_TRUE(accounts->empty());
}

TEST_P(KeychainContractTest, SecretsNeverReachTheLog) {
  std::vector<std::string> lines;
  gLogLines = &lines;
  setLogSinkForTesting(captureLine);
  const std::int32_t level = currentLogLevel();
  // At trace level even the most detailed lines reach the capture, so a secret logged only for
  // debugging is caught as well.
  setLogLevel(LOG_LEVEL_TRACE);
  const std::string secret = "do-not-log-this-7f3a";
  VOG_ASSERT_OK(keychain_->createOrUpdateItemWithLabel(label_, "A", std::string_view(secret)));
  // Writing the same item twice runs the update path after the creation path; with the read and
  // the delete that follow, all four kinds of operation are logged.
  VOG_ASSERT_OK(keychain_->createOrUpdateItemWithLabel(label_, "A", std::string_view(secret)));
  VOG_ASSERT_OK(keychain_->existingItemWithLabel(label_, "A"));
  VOG_ASSERT_OK(keychain_->destroyItemForLabel(label_, "A"));
  // Level and sink belong to the whole process. Left as they are, later tests would log at trace
  // level into a vector local to this one.
  setLogLevel(static_cast<std::uint32_t>(level));
  setLogSinkForTesting(nullptr);
  gLogLines = nullptr;
  // Guards against an empty pass: if the sink had captured nothing, no line could contain the
  // secret. The expected line also shows that label and account may be logged.
  bool sawDebugLine = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    if (line.find("adding keychain item: label=" + label_ + " account=A") != std::string::npos) sawDebugLine = true;
  }
  EXPECT_TRUE(sawDebugLine);
}

// The last argument turns the kind's name into the test's suffix, so a failure reads .../InMemory
// or .../SecretService instead of a bare index.
INSTANTIATE_TEST_SUITE_P(
    Keychains, KeychainContractTest,
    ::testing::Values(KeychainKind{"InMemory", [] { return std::make_unique<InMemoryKeychain>(); }, false},
                      KeychainKind{"SecretService", [] { return std::make_unique<SecretServiceKeychain>(); }, true}),
    [](const ::testing::TestParamInfo<KeychainKind>& info) { return info.param.name; });

TEST(KeychainStatusTest, DescribesKnownCodesAndNumbersTheRest) {
  EXPECT_EQ(Keychain::descriptionForOSStatus(0), "No error.");
  EXPECT_EQ(Keychain::descriptionForOSStatus(-50), "One or more parameters passed to a function were not valid.");
  EXPECT_EQ(Keychain::descriptionForOSStatus(-25300), "The specified item could not be found in the keychain.");
  EXPECT_EQ(Keychain::descriptionForOSStatus(-25308), "User interaction is not allowed.");
  // Codes without a text of their own fall back to "error" and the number, whether negative or
  // positive, so no status yields an empty description.
  EXPECT_EQ(Keychain::descriptionForOSStatus(-1), "error -1");
  EXPECT_EQ(Keychain::descriptionForOSStatus(12345), "error 12345");
}

TEST(InMemoryKeychainTest, CreationSetsServiceAndAccessListThatUpdatesKeep) {
  InMemoryKeychain keychain;
  VOG_ASSERT_OK(keychain.createOrUpdateItemWithLabel("L", "A", bytesFromString("one"), {"/opt/vog/bin/VogAgent"}));
  // The second call passes another access list on purpose. An update replaces only the secret, so
  // the list from the first call must survive.
  VOG_ASSERT_OK(keychain.createOrUpdateItemWithLabel("L", "A", bytesFromString("two"), {"/somewhere/else"}));
  auto entry = keychain.entryForTesting("L", "A");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->service, "L");
  EXPECT_EQ(entry->passwordData, bytesFromString("two"));
  EXPECT_EQ(entry->trustedAppPaths, std::vector<std::string>{"/opt/vog/bin/VogAgent"});
  // Copies share the store.
  InMemoryKeychain copy = keychain;
  EXPECT_EQ(copy.existingItemWithLabel("L", "A")->passwordData(), bytesFromString("two"));
}

}  // namespace
}  // namespace vog
