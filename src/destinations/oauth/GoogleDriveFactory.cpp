/*
 * Builds Google Drive clients around a shared token store and serves as their delegate. Access
 * tokens are looked up and replaced by refresh token, and a rotation is handed on with both the
 * token the client was made with and the one it presented.
 */
#include "destinations/oauth/GoogleDriveFactory.h"

#include "destinations/googledrive/GoogleDrive.h"

namespace vog {

GoogleDriveFactory& GoogleDriveFactory::sharedGoogleDriveFactory() {
  // Never destroyed: clients keep it as an unowned delegate until exit.
  static GoogleDriveFactory* instance = new GoogleDriveFactory();
  return *instance;
}

std::unique_ptr<GoogleDrive> GoogleDriveFactory::googleDriveWithTargetUUID(std::string_view targetUUID,
                                                                        std::string_view emailAddress,
                                                                        std::string_view refreshToken) {
  // Comes first so that a rotation reported by the new client finds its destination already
  // registered.
  store_.addTargetUUID(targetUUID, refreshToken);
  // The client takes the factory by reference, which stays valid because the shared instance is
  // never deleted.
  return std::make_unique<GoogleDrive>(std::string(targetUUID), std::string(emailAddress), std::string(refreshToken),
                                       *this);
}

std::optional<std::string> GoogleDriveFactory::googleDriveAccessTokenForRefreshToken(std::string_view refreshToken) {
  return store_.accessTokenForRefreshToken(refreshToken);
}

void GoogleDriveFactory::googleDriveDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                          std::string_view refreshToken) {
  store_.setAccessToken(accessToken, refreshToken);
}

// Lets a client keep the refresh token it was made with as its key and still present the newest
// one to the service.
std::string GoogleDriveFactory::currentRefreshTokenForRefreshToken(std::string_view refreshToken) {
  return store_.currentRefreshToken(refreshToken);
}

void GoogleDriveFactory::didRotateRefreshToken(std::string_view refreshToken, std::string_view presentedToken,
                                  const std::string& newRefreshToken, const std::string& accessToken) {
  store_.rotateRefreshToken(refreshToken, presentedToken, newRefreshToken, accessToken);
}

}  // namespace vog
