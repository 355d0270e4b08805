// The token factories as token stores: one instance per process, tokens
// stored, replaced and removed per refresh token, safe under many threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "destinations/oauth/AmazonDriveFactory.h"
#include "destinations/oauth/GoogleCloudStorageFactory.h"
#include "destinations/oauth/GoogleDriveFactory.h"
#include "destinations/oauth/OneDriveFactory.h"

namespace vog {
namespace {

template <class Factory, class Lookup, class Store>
void checkStore(Factory& f, Lookup lookup, Store store) {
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
      const std::string mine(100 + t, static_cast<char>('a' + t));
      for (int i = 0; i < 2000; ++i) {
        f.oneDriveDidChangeAccessToken(mine, "concurrent");
        auto got = f.oneDriveAccessTokenForRefreshToken("concurrent");
        if (!got || got->size() < 100 || std::string(got->size(), (*got)[0]) != *got) ++torn;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn, 0);
  f.oneDriveDidChangeAccessToken(std::nullopt, "concurrent");
}

}  // namespace
}  // namespace vog
