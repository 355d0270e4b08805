// The token store that every request, client and lister of the OneDrive client
// consults: the current OAuth access token for a refresh token, shared by
// every connection of the process that uses that refresh token. Implemented
// by OneDriveFactory; implementations must be safe on any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "destinations/oauth/OAuthRefreshTokenRotation.h"

namespace vog {

class OneDriveDelegate : public OAuthRefreshTokenRotation {
 public:
  ~OneDriveDelegate() override = default;
  // A copy of the access token stored for the refresh token, or nothing.
  virtual std::optional<std::string> oneDriveAccessTokenForRefreshToken(std::string_view refreshToken) = 0;
  // Stores (replaces) the access token; nothing removes the entry.
  virtual void oneDriveDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                        std::string_view refreshToken) = 0;
};

}  // namespace vog
