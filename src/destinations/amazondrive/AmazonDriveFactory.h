// The process-wide Amazon Drive access-token store and client maker: every
// client, lister and request of the process that uses the same refresh token
// shares one access token through it. Made once on first use and never
// destroyed; every member is safe on any thread (one mutex guards the map).
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "destinations/amazondrive/AmazonDrive.h"
#include "destinations/amazondrive/AmazonDriveDelegate.h"

namespace vog {

class AmazonDriveFactory final : public AmazonDriveDelegate {
 public:
  static AmazonDriveFactory& shared();
  AmazonDriveFactory(const AmazonDriveFactory&) = delete;
  AmazonDriveFactory& operator=(const AmazonDriveFactory&) = delete;

  // A new client whose delegate is this factory.
  std::unique_ptr<AmazonDrive> amazonDriveWithTargetUUID(std::string targetUUID, std::string refreshToken);

  std::optional<std::string> amazonDriveAccessTokenForRefreshToken(std::string_view refreshToken) override;
  void amazonDriveDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                       std::string_view refreshToken) override;

 private:
  AmazonDriveFactory() = default;

  std::mutex lock_;  // "AmazonDriveFactory lock"
  std::map<std::string, std::string, std::less<>> accessTokensByRefreshToken_;
};

}  // namespace vog
