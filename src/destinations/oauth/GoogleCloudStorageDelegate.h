// The token store that every request, client and lister of the Google Cloud Storage client
// consults: the current OAuth access token for a refresh token, shared by
// every connection of the process that uses that refresh token. Implemented
// by GoogleCloudStorageFactory; implementations must be safe on any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "destinations/oauth/OAuthRefreshTokenRotation.h"

namespace vog {

class GoogleCloudStorageDelegate : public OAuthRefreshTokenRotation {
 public:
  ~GoogleCloudStorageDelegate() override = default;
  // A copy of the access token stored for the refresh token, or nothing.
  virtual std::optional<std::string> googleCloudStorageAccessTokenForRefreshToken(std::string_view refreshToken) = 0;
  // Stores (replaces) the access token; nothing removes the entry.
  virtual void googleCloudStorageDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                        std::string_view refreshToken) = 0;
};

}  // namespace vog
