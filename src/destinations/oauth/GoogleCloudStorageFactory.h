// The process-wide Google Cloud Storage token factory: the token store of every Google Cloud Storage
// connection in this process (so that connections with one refresh token
// share one access token) and the maker of its clients. Made once on first
// use, never copied or destroyed; safe on any thread. Each process (agent,
// helper) has its own and so obtains its own tokens. Two threads that both
// find no token both run the grant; the last store wins.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "destinations/oauth/GoogleCloudStorageDelegate.h"
#include "destinations/oauth/OAuthTokenStore.h"

namespace vog {

class GoogleCloudStorageFactory final : public GoogleCloudStorageDelegate {
 public:
  static GoogleCloudStorageFactory& sharedGoogleCloudStorageFactory();

  std::optional<std::string> googleCloudStorageAccessTokenForRefreshToken(std::string_view refreshToken) override;
  void googleCloudStorageDidChangeAccessToken(const std::optional<std::string>& accessToken,
                               std::string_view refreshToken) override;

 private:
  GoogleCloudStorageFactory() : store_("GoogleCloudStorageFactory lock") {}
  ~GoogleCloudStorageFactory() override = default;
  GoogleCloudStorageFactory(const GoogleCloudStorageFactory&) = delete;
  GoogleCloudStorageFactory& operator=(const GoogleCloudStorageFactory&) = delete;

  OAuthTokenStore store_;
};

}  // namespace vog
