#include "destinations/oauth/AmazonDriveFactory.h"

namespace vog {

AmazonDriveFactory& AmazonDriveFactory::sharedAmazonDriveFactory() {
  // Never destroyed: clients keep it as an unowned delegate until exit.
  static AmazonDriveFactory* instance = new AmazonDriveFactory();
  return *instance;
}

std::optional<std::string> AmazonDriveFactory::amazonDriveAccessTokenForRefreshToken(std::string_view refreshToken) {
  return store_.accessTokenForRefreshToken(refreshToken);
}

void AmazonDriveFactory::amazonDriveDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                          std::string_view refreshToken) {
  store_.setAccessToken(accessToken, refreshToken);
}

}  // namespace vog
