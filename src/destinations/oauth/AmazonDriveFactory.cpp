/*
 * Connects Amazon Drive clients to the one token store of this process. A client made here
 * receives the factory as its delegate, so its token lookups, token changes and refresh-token
 * rotations come back to the methods below, which pass them straight to the store.
 */
#include "destinations/oauth/AmazonDriveFactory.h"

#include "destinations/amazondrive/AmazonDrive.h"

namespace vog {

AmazonDriveFactory& AmazonDriveFactory::sharedAmazonDriveFactory() {
  // Never destroyed: clients keep it as an unowned delegate until exit.
  static AmazonDriveFactory* instance = new AmazonDriveFactory();
  // The language runs the initialiser of a local static once, even when several threads arrive
  // together, so the first use needs no lock.
  return *instance;
}

std::unique_ptr<AmazonDrive> AmazonDriveFactory::amazonDriveWithTargetUUID(std::string_view targetUUID,
                                                                           std::string_view refreshToken) {
  // Registered before the client exists, so the store already links the UUID to this refresh token
  // when the client first calls back.
  store_.addTargetUUID(targetUUID, refreshToken);
  return std::make_unique<AmazonDrive>(std::string(targetUUID), std::string(refreshToken), *this);
}

std::optional<std::string> AmazonDriveFactory::amazonDriveAccessTokenForRefreshToken(std::string_view refreshToken) {
  return store_.accessTokenForRefreshToken(refreshToken);
}

void AmazonDriveFactory::amazonDriveDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                          std::string_view refreshToken) {
  store_.setAccessToken(accessToken, refreshToken);
}

std::string AmazonDriveFactory::currentRefreshTokenForRefreshToken(std::string_view refreshToken) {
  return store_.currentRefreshToken(refreshToken);
}

void AmazonDriveFactory::didRotateRefreshToken(std::string_view refreshToken, std::string_view presentedToken,
                                  const std::string& newRefreshToken, const std::string& accessToken) {
  store_.rotateRefreshToken(refreshToken, presentedToken, newRefreshToken, accessToken);
}

}  // namespace vog
