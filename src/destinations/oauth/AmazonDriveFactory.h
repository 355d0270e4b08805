// The process-wide Amazon Drive token factory: the token store of every Amazon Drive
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

#include "destinations/oauth/AmazonDriveDelegate.h"
#include "destinations/oauth/OAuthTokenStore.h"

namespace vog {

class AmazonDrive;

class AmazonDriveFactory final : public AmazonDriveDelegate {
 public:
  static AmazonDriveFactory& sharedAmazonDriveFactory();

  // A new client of the destination whose delegate is this factory.
  std::unique_ptr<AmazonDrive> amazonDriveWithTargetUUID(std::string_view targetUUID, std::string_view refreshToken);

  std::optional<std::string> amazonDriveAccessTokenForRefreshToken(std::string_view refreshToken) override;
  void amazonDriveDidChangeAccessToken(const std::optional<std::string>& accessToken,
                               std::string_view refreshToken) override;

  std::string currentRefreshTokenForRefreshToken(std::string_view refreshToken) override;
  void didRotateRefreshToken(std::string_view refreshToken, std::string_view presentedToken,
                             const std::string& newRefreshToken, const std::string& accessToken) override;

 private:
  AmazonDriveFactory() : store_("AmazonDriveFactory lock") {}
  ~AmazonDriveFactory() override = default;
  AmazonDriveFactory(const AmazonDriveFactory&) = delete;
  AmazonDriveFactory& operator=(const AmazonDriveFactory&) = delete;

  OAuthTokenStore store_;
};

}  // namespace vog
