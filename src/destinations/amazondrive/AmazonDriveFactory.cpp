/*
 * Gives out clients that have this object as their delegate and answers their token lookups from
 * one mutex-guarded map, so a token stored by one client is found by the next one asking with the
 * same refresh token.
 */
#include "destinations/amazondrive/AmazonDriveFactory.h"

namespace vog {

AmazonDriveFactory& AmazonDriveFactory::shared() {
  static AmazonDriveFactory* instance = new AmazonDriveFactory;  // never destroyed: clients keep a reference
  return *instance;
}

std::unique_ptr<AmazonDrive> AmazonDriveFactory::amazonDriveWithTargetUUID(std::string targetUUID,
                                                                           std::string refreshToken) {
  return std::make_unique<AmazonDrive>(std::move(targetUUID), std::move(refreshToken), *this);
}

std::optional<std::string> AmazonDriveFactory::amazonDriveAccessTokenForRefreshToken(std::string_view refreshToken) {
  std::lock_guard lock(lock_);
  // The map's std::less<> lets find compare the string_view directly, without building a
  // std::string key.
  auto it = accessTokensByRefreshToken_.find(refreshToken);
  if (it == accessTokensByRefreshToken_.end()) return std::nullopt;
  return it->second;
}

void AmazonDriveFactory::amazonDriveDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                                         std::string_view refreshToken) {
  std::lock_guard lock(lock_);
  // An absent token means forget: the entry is erased, and a refresh token without an entry is
  // left alone.
  if (accessToken) {
    accessTokensByRefreshToken_.insert_or_assign(std::string(refreshToken), *accessToken);
  } else if (auto it = accessTokensByRefreshToken_.find(refreshToken); it != accessTokensByRefreshToken_.end()) {
    accessTokensByRefreshToken_.erase(it);
  }
}

}  // namespace vog
