// The token factories as token stores: one instance per process, tokens
// stored, replaced and removed per refresh token, safe under many threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "destinations/Target.h"
#include "destinations/oauth/AmazonDriveFactory.h"
#include "destinations/oauth/DropboxFactory.h"
#include "destinations/oauth/GoogleCloudStorageFactory.h"
#include "destinations/oauth/GoogleDriveFactory.h"
#include "destinations/oauth/OAuthTokenStore.h"
#include "destinations/oauth/OneDriveFactory.h"
#include "groundwork/keychain/InMemoryKeychain.h"
#include "groundwork/keychain/KeychainFactory.h"

namespace vog {
namespace {

// Checks that a provider's factory works as a process-wide map from refresh token to access token,
// and that a token store carries rotations through to the keychain. The factories name their
// methods differently, so checkStore takes these as member pointers and runs one sequence on each
// factory: miss, store, replace, miss on another key, remove. The factories outlive a test, so the
// tests take out again what they put in. The rotation test builds a store of its own and puts a
// keychain in memory behind it.
template <class Factory, class Lookup, class Store>
void checkStore(Factory& f, Lookup lookup, Store store) {
  // The key holds the factory's address, so two factories are never tried with the same one.
  const std::string refresh = "refresh-" + std::to_string(reinterpret_cast<std::uintptr_t>(&f));
  EXPECT_FALSE((f.*lookup)(refresh));
  (f.*store)(std::string("first"), refresh);
  EXPECT_EQ((f.*lookup)(refresh), "first");
  (f.*store)(std::string("second"), refresh);
  EXPECT_EQ((f.*lookup)(refresh), "second");
  EXPECT_FALSE((f.*lookup)("other-" + refresh));
  (f.*store)(std::nullopt, refresh);
  EXPECT_FALSE((f.*lookup)(refresh));
}

TEST(OAuthFactoryTest, EachFactoryIsOneStoreThatReplacesAndRemoves) {
  EXPECT_EQ(&GoogleDriveFactory::sharedGoogleDriveFactory(), &GoogleDriveFactory::sharedGoogleDriveFactory());
  checkStore(GoogleDriveFactory::sharedGoogleDriveFactory(), &GoogleDriveFactory::googleDriveAccessTokenForRefreshToken,
             &GoogleDriveFactory::googleDriveDidChangeAccessToken);
  checkStore(GoogleCloudStorageFactory::sharedGoogleCloudStorageFactory(),
             &GoogleCloudStorageFactory::googleCloudStorageAccessTokenForRefreshToken,
             &GoogleCloudStorageFactory::googleCloudStorageDidChangeAccessToken);
  checkStore(OneDriveFactory::sharedOneDriveFactory(), &OneDriveFactory::oneDriveAccessTokenForRefreshToken,
             &OneDriveFactory::oneDriveDidChangeAccessToken);
  checkStore(AmazonDriveFactory::sharedAmazonDriveFactory(), &AmazonDriveFactory::amazonDriveAccessTokenForRefreshToken,
             &AmazonDriveFactory::amazonDriveDidChangeAccessToken);
  checkStore(DropboxFactory::sharedDropboxFactory(), &DropboxFactory::dropboxAccessTokenForRefreshToken,
             &DropboxFactory::dropboxDidChangeAccessToken);
  // The providers keep separate stores.
  GoogleDriveFactory::sharedGoogleDriveFactory().googleDriveDidChangeAccessToken(std::string("drive"), "shared");
  EXPECT_FALSE(GoogleCloudStorageFactory::sharedGoogleCloudStorageFactory()
                   .googleCloudStorageAccessTokenForRefreshToken("shared"));
  GoogleDriveFactory::sharedGoogleDriveFactory().googleDriveDidChangeAccessToken(std::nullopt, "shared");
}

TEST(OAuthFactoryTest, ConcurrentLookupsAndStoresSeeWholeTokens) {
  auto& f = OneDriveFactory::sharedOneDriveFactory();
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Length and letter both depend on the thread: thread 0 writes 100 times 'a', thread 7
      // writes 107 times 'h'. A value mixed from two writers would therefore hold more than one
      // letter.
      const std::string mine(100 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 2000; ++i) {
        f.oneDriveDidChangeAccessToken(mine, "concurrent");
        auto got = f.oneDriveAccessTokenForRefreshToken("concurrent");
        // Another thread's token is a good answer, so only its form is checked. Nobody removes the
        // key while the threads run, so a miss counts as torn too. The length test comes first and
        // keeps the index from reaching into an empty string.
        if (!got || got->size() < 100 || std::string(got->size(), (*got)[0]) != *got) ++torn;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn, 0);
  f.oneDriveDidChangeAccessToken(std::nullopt, "concurrent");
}

TEST(OAuthTokenStoreTest, RotationsMoveEveryClientOnAndRewriteEachDestinationsSecret) {
  // Static, so that the maker can use it without a capture. The maker builds each keychain from
  // this one, and secretOf reads this one, so the checks rely on both seeing the same items.
  static InMemoryKeychain keychain;
  KeychainFactory::setKeychainMakerForTesting([] { return std::make_unique<InMemoryKeychain>(keychain); });
  auto secretOf = [](const std::string& uuid) {
    auto entry = keychain.entryForTesting(std::string(Target::kSecretLabel), uuid);
    return entry ? std::string(entry->passwordData.begin(), entry->passwordData.end()) : std::string("<none>");
  };
  OAuthTokenStore store("test lock");
  // Two destinations signed in with one account share a refresh token.
  store.addTargetUUID("T1", "R0");
  store.addTargetUUID("T2", "R0");
  EXPECT_EQ(store.currentRefreshToken("R0"), "R0");
  store.rotateRefreshToken("R0", "R0", "R1", "A1");
  EXPECT_EQ(store.currentRefreshToken("R0"), "R1");
  EXPECT_EQ(secretOf("T1"), "R1");
  EXPECT_EQ(secretOf("T2"), "R1");
  // A client made from the rewritten secret shares the access token, and its
  // own rotation moves the first client on as well.
  EXPECT_EQ(store.accessTokenForRefreshToken("R1"), "A1");
  store.addTargetUUID("T3", "R1");
  store.rotateRefreshToken("R1", "R1", "R2", "A2");
  // R0 was replaced two rotations ago: it must resolve through R1 to R2, not stop at its direct
  // successor.
  EXPECT_EQ(store.currentRefreshToken("R0"), "R2");
  EXPECT_EQ(store.currentRefreshToken("R1"), "R2");
  for (const char* t : {"T1", "T2", "T3"}) EXPECT_EQ(secretOf(t), "R2") << t;
  // A destination nobody made a client for is not touched.
  EXPECT_EQ(secretOf("T4"), "<none>");

  // However many tokens come and go, the store stays bounded; the newest stay.
  for (int i = 0; i < 3 * static_cast<int>(OAuthTokenStore::kMaximumEntries); ++i) {
    store.setAccessToken("access-" + std::to_string(i), "refresh-" + std::to_string(i));
  }
  EXPECT_FALSE(store.accessTokenForRefreshToken("refresh-0"));
  // The literal is the last index of the loop for a maximum of 256 entries: 3 * 256 - 1 = 767. It
  // has to follow when kMaximumEntries changes.
  EXPECT_EQ(store.accessTokenForRefreshToken("refresh-767"), "access-767");
  // Later tests in this process must not go on using this test's keychain.
  KeychainFactory::setKeychainMakerForTesting({});
}

}  // namespace
}  // namespace vog
