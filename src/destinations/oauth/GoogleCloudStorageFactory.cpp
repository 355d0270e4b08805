#include "destinations/oauth/GoogleCloudStorageFactory.h"

#include "destinations/gcs/GoogleCloudStorage.h"

namespace vog {

GoogleCloudStorageFactory& GoogleCloudStorageFactory::sharedGoogleCloudStorageFactory() {
  // Never destroyed: clients keep it as an unowned delegate until exit.
  static GoogleCloudStorageFactory* instance = new GoogleCloudStorageFactory();
  return *instance;
}

std::unique_ptr<GoogleCloudStorage> GoogleCloudStorageFactory::googleCloudStorageWithEmailAddress(
    std::string_view emailAddress, std::string_view refreshToken) {
  return std::make_unique<GoogleCloudStorage>(std::string(emailAddress), std::string(refreshToken), *this);
}

std::optional<std::string> GoogleCloudStorageFactory::googleCloudStorageAccessTokenForRefreshToken(std::string_view refreshToken) {
  return store_.accessTokenForRefreshToken(refreshToken);
}

void GoogleCloudStorageFactory::googleCloudStorageDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                          std::string_view refreshToken) {
  store_.setAccessToken(accessToken, refreshToken);
}

}  // namespace vog
