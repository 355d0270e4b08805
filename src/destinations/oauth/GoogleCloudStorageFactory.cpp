/*
 * Supplies Google Cloud Storage clients that share the access tokens of this process. The store is
 * keyed by refresh token, and the methods below are the way a client reaches it through the
 * delegate interface.
 */
#include "destinations/oauth/GoogleCloudStorageFactory.h"

#include "destinations/gcs/GoogleCloudStorage.h"

namespace vog {

GoogleCloudStorageFactory& GoogleCloudStorageFactory::sharedGoogleCloudStorageFactory() {
  // Never destroyed: clients keep it as an unowned delegate until exit.
  static GoogleCloudStorageFactory* instance = new GoogleCloudStorageFactory();
  return *instance;
}

std::unique_ptr<GoogleCloudStorage> GoogleCloudStorageFactory::googleCloudStorageWithEmailAddress(
    std::string_view emailAddress, std::string_view refreshToken, std::string_view targetUUID) {
  // Done even when the caller left the UUID at its empty default; the store receives that empty
  // view.
  store_.addTargetUUID(targetUUID, refreshToken);
  // The client is not given the UUID, so the registration above is the only link made here between
  // destination and refresh token. Strings are built from the views so that the client does not
  // depend on the caller's buffers.
  return std::make_unique<GoogleCloudStorage>(std::string(emailAddress), std::string(refreshToken), *this);
}

std::optional<std::string> GoogleCloudStorageFactory::googleCloudStorageAccessTokenForRefreshToken(std::string_view refreshToken) {
  return store_.accessTokenForRefreshToken(refreshToken);
}

void GoogleCloudStorageFactory::googleCloudStorageDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                          std::string_view refreshToken) {
  store_.setAccessToken(accessToken, refreshToken);
}

std::string GoogleCloudStorageFactory::currentRefreshTokenForRefreshToken(std::string_view refreshToken) {
  return store_.currentRefreshToken(refreshToken);
}

void GoogleCloudStorageFactory::didRotateRefreshToken(std::string_view refreshToken, std::string_view presentedToken,
                                  const std::string& newRefreshToken, const std::string& accessToken) {
  store_.rotateRefreshToken(refreshToken, presentedToken, newRefreshToken, accessToken);
}

}  // namespace vog
