// The process-wide Google Cloud Storage token factory: the token store of every Google Cloud Storage
// connection in this process (so that connections with one refresh token
// share one access token) and the maker of its clients. Made once on first
// use, never copied or destroyed; safe on any thread. Each process (agent,
// helper) has its own and so obtains its own tokens. Two threads that both
// find no token both run the grant; the last store wins.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "destinations/oauth/GoogleCloudStorageDelegate.h"
#include "destinations/oauth/OAuthTokenStore.h"

namespace vog {

class GoogleCloudStorage;

class GoogleCloudStorageFactory final : public GoogleCloudStorageDelegate {
 public:
  static GoogleCloudStorageFactory& sharedGoogleCloudStorageFactory();

  // A new client whose token store is this factory. With the destination's
  // UUID, a rotation of the refresh token rewrites that destination's secret.
  std::unique_ptr<GoogleCloudStorage> googleCloudStorageWithEmailAddress(std::string_view emailAddress,
                                                                         std::string_view refreshToken,
                                                                         std::string_view targetUUID = {});

  std::optional<std::string> googleCloudStorageAccessTokenForRefreshToken(std::string_view refreshToken) override;
  void googleCloudStorageDidChangeAccessToken(const std::optional<std::string>& accessToken,
                               std::string_view refreshToken) override;

  std::string currentRefreshTokenForRefreshToken(std::string_view refreshToken) override;
  void didRotateRefreshToken(std::string_view refreshToken, std::string_view presentedToken,
                             const std::string& newRefreshToken, const std::string& accessToken) override;

 private:
  GoogleCloudStorageFactory() : store_("GoogleCloudStorageFactory lock") {}
  ~GoogleCloudStorageFactory() override = default;
  GoogleCloudStorageFactory(const GoogleCloudStorageFactory&) = delete;
  GoogleCloudStorageFactory& operator=(const GoogleCloudStorageFactory&) = delete;

  OAuthTokenStore store_;
};

}  // namespace vog
