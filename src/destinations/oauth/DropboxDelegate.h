// The token store that every request of the Dropbox client consults: the
// current short-lived access token for the destination's refresh token,
// shared by every connection of the process that uses that refresh token.
// Implemented by DropboxFactory; implementations must be safe on any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "destinations/oauth/OAuthRefreshTokenRotation.h"

namespace vog {

class DropboxDelegate : public OAuthRefreshTokenRotation {
 public:
  ~DropboxDelegate() override = default;
  // A copy of the access token stored for the refresh token, or nothing.
  virtual std::optional<std::string> dropboxAccessTokenForRefreshToken(std::string_view refreshToken) = 0;
  // Stores (replaces) the access token; an absent one removes the entry.
  virtual void dropboxDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                           std::string_view refreshToken) = 0;
};

}  // namespace vog
