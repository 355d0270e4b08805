// The part of a provider's token store that follows refresh-token rotation:
// services that answer a refresh with a new refresh token let the old one
// expire, so the client must present the newest one from then on, and the
// destination's keychain secret must hold it for the next process. Every
// provider token delegate extends this; the defaults keep nothing (a store
// used by tests, or a provider that never rotates). Implementations must be
// safe on any thread.
#pragma once
#include <string>
#include <string_view>

namespace vog {

class OAuthRefreshTokenRotation {
 public:
  virtual ~OAuthRefreshTokenRotation() = default;
  // The refresh token to present for the one a client was made with: the
  // newest one the service handed out in its place, or that one itself.
  virtual std::string currentRefreshTokenForRefreshToken(std::string_view refreshToken) {
    return std::string(refreshToken);
  }
  // The service answered the grant for `refreshToken` (presented as
  // `presentedToken`) with `newRefreshToken` and an access token.
  virtual void didRotateRefreshToken(std::string_view refreshToken, std::string_view presentedToken,
                                     const std::string& newRefreshToken, const std::string& accessToken) {
    (void)refreshToken;
    (void)presentedToken;
    (void)newRefreshToken;
    (void)accessToken;
  }
};

}  // namespace vog
