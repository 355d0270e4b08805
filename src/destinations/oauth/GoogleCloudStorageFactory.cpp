#include "destinations/oauth/GoogleCloudStorageFactory.h"

namespace vog {

GoogleCloudStorageFactory& GoogleCloudStorageFactory::sharedGoogleCloudStorageFactory() {
  // Never destroyed: clients keep it as an unowned delegate until exit.
  static GoogleCloudStorageFactory* instance = new GoogleCloudStorageFactory();
  return *instance;
}

std::optional<std::string> GoogleCloudStorageFactory::googleCloudStorageAccessTokenForRefreshToken(std::string_view refreshToken) {
  return store_.accessTokenForRefreshToken(refreshToken);
}

void GoogleCloudStorageFactory::googleCloudStorageDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                          std::string_view refreshToken) {
  store_.setAccessToken(accessToken, refreshToken);
}

}  // namespace vog
