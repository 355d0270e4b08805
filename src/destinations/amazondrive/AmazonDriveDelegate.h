// Where Amazon Drive requests find the access token that belongs to a
// refresh token, and where they report a new one. The process-wide
// AmazonDriveFactory implements it so that every connection of the process
// that uses the same refresh token shares one access token. Implementations
// must be safe to call from any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vog {

class AmazonDriveDelegate {
 public:
  virtual ~AmazonDriveDelegate() = default;
  // A copy of the access token stored for the refresh token, if any.
  virtual std::optional<std::string> amazonDriveAccessTokenForRefreshToken(std::string_view refreshToken) = 0;
  // Stores (replaces) the token; an absent token removes the entry.
  virtual void amazonDriveDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                               std::string_view refreshToken) = 0;
};

}  // namespace vog
