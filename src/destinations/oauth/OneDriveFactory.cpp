/*
 * Ties OneDrive clients to one token store for the process: the factory makes each client with
 * itself as delegate, and the delegate calls go straight on to the store, which does the locking
 * and the rotation.
 */
#include "destinations/oauth/OneDriveFactory.h"

#include "destinations/onedrive/OneDrive.h"

namespace vog {

// Initialisation of a local static is thread-safe, so that several first callers get the same
// instance.
OneDriveFactory& OneDriveFactory::sharedOneDriveFactory() {
  // Never destroyed: clients keep it as an unowned delegate until exit.
  static OneDriveFactory* instance = new OneDriveFactory();
  return *instance;
}

std::unique_ptr<OneDrive> OneDriveFactory::oneDriveWithTargetUUID(std::string_view targetUUID,
                                                                  std::string_view refreshToken) {
  // Recorded before the client exists, so that a rotation during its very first request already
  // finds the destination's keychain item.
  store_.addTargetUUID(targetUUID, refreshToken);
  return std::make_unique<OneDrive>(std::string(targetUUID), std::string(refreshToken), *this);
}

std::optional<std::string> OneDriveFactory::oneDriveAccessTokenForRefreshToken(std::string_view refreshToken) {
  return store_.accessTokenForRefreshToken(refreshToken);
}

void OneDriveFactory::oneDriveDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                          std::string_view refreshToken) {
  store_.setAccessToken(accessToken, refreshToken);
}

std::string OneDriveFactory::currentRefreshTokenForRefreshToken(std::string_view refreshToken) {
  return store_.currentRefreshToken(refreshToken);
}

void OneDriveFactory::didRotateRefreshToken(std::string_view refreshToken, std::string_view presentedToken,
                                  const std::string& newRefreshToken, const std::string& accessToken) {
  // Unlike the other calls passed on here, this one may write to the keychain on the calling
  // thread.
  store_.rotateRefreshToken(refreshToken, presentedToken, newRefreshToken, accessToken);
}

}  // namespace vog
