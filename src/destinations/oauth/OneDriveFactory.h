// The process-wide OneDrive token factory: the token store of every OneDrive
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

#include "destinations/oauth/OneDriveDelegate.h"
#include "destinations/oauth/OAuthTokenStore.h"

namespace vog {

class OneDrive;

class OneDriveFactory final : public OneDriveDelegate {
 public:
  static OneDriveFactory& sharedOneDriveFactory();

  // A new client whose token store is this factory.
  std::unique_ptr<OneDrive> oneDriveWithTargetUUID(std::string_view targetUUID, std::string_view refreshToken);

  std::optional<std::string> oneDriveAccessTokenForRefreshToken(std::string_view refreshToken) override;
  void oneDriveDidChangeAccessToken(const std::optional<std::string>& accessToken,
                               std::string_view refreshToken) override;

  std::string currentRefreshTokenForRefreshToken(std::string_view refreshToken) override;
  void didRotateRefreshToken(std::string_view refreshToken, std::string_view presentedToken,
                             const std::string& newRefreshToken, const std::string& accessToken) override;

 private:
  OneDriveFactory() : store_("OneDriveFactory lock") {}
  ~OneDriveFactory() override = default;
  OneDriveFactory(const OneDriveFactory&) = delete;
  OneDriveFactory& operator=(const OneDriveFactory&) = delete;

  OAuthTokenStore store_;
};

}  // namespace vog
