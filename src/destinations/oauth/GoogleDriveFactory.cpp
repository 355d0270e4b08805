#include "destinations/oauth/GoogleDriveFactory.h"

namespace vog {

GoogleDriveFactory& GoogleDriveFactory::sharedGoogleDriveFactory() {
  // Never destroyed: clients keep it as an unowned delegate until exit.
  static GoogleDriveFactory* instance = new GoogleDriveFactory();
  return *instance;
}

std::optional<std::string> GoogleDriveFactory::googleDriveAccessTokenForRefreshToken(std::string_view refreshToken) {
  return store_.accessTokenForRefreshToken(refreshToken);
}

void GoogleDriveFactory::googleDriveDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                          std::string_view refreshToken) {
  store_.setAccessToken(accessToken, refreshToken);
}

}  // namespace vog
