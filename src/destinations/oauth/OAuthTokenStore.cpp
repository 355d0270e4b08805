#include "destinations/oauth/OAuthTokenStore.h"

namespace vog {

std::optional<std::string> OAuthTokenStore::accessTokenForRefreshToken(std::string_view refreshToken) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = accessTokensByRefreshToken_.find(refreshToken);
  if (it == accessTokensByRefreshToken_.end()) return std::nullopt;
  return it->second;
}

void OAuthTokenStore::setAccessToken(const std::optional<std::string>& accessToken, std::string_view refreshToken) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!accessToken) {
    if (auto it = accessTokensByRefreshToken_.find(refreshToken); it != accessTokensByRefreshToken_.end()) {
      accessTokensByRefreshToken_.erase(it);
    }
    return;
  }
  accessTokensByRefreshToken_.insert_or_assign(std::string(refreshToken), *accessToken);
}

}  // namespace vog
