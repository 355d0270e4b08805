// The process-wide Google Drive token factory: the token store of every Google Drive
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

#include "destinations/oauth/GoogleDriveDelegate.h"
#include "destinations/oauth/OAuthTokenStore.h"

namespace vog {

class GoogleDrive;

class GoogleDriveFactory final : public GoogleDriveDelegate {
 public:
  static GoogleDriveFactory& sharedGoogleDriveFactory();

  // A new client whose token store is this factory.
  std::unique_ptr<GoogleDrive> googleDriveWithTargetUUID(std::string_view targetUUID, std::string_view emailAddress,
                                                         std::string_view refreshToken);

  std::optional<std::string> googleDriveAccessTokenForRefreshToken(std::string_view refreshToken) override;
  void googleDriveDidChangeAccessToken(const std::optional<std::string>& accessToken,
                               std::string_view refreshToken) override;

  std::string currentRefreshTokenForRefreshToken(std::string_view refreshToken) override;
  void didRotateRefreshToken(std::string_view refreshToken, std::string_view presentedToken,
                             const std::string& newRefreshToken, const std::string& accessToken) override;

 private:
  GoogleDriveFactory() : store_("GoogleDriveFactory lock") {}
  ~GoogleDriveFactory() override = default;
  GoogleDriveFactory(const GoogleDriveFactory&) = delete;
  GoogleDriveFactory& operator=(const GoogleDriveFactory&) = delete;

  OAuthTokenStore store_;
};

}  // namespace vog
