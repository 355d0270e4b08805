// Refresh token -> current access token, in memory only: the shared state of
// the four OAuth token factories. Tokens are never written anywhere, never
// expire here and are replaced only by a store (after a 401 and a new grant).
// Every look-up and store holds the one mutex, and nothing else is locked
// while it is held; safe on any thread.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vog {

class OAuthTokenStore {
 public:
  // `lockName` names the mutex in log lines ("GoogleDriveFactory lock").
  explicit OAuthTokenStore(std::string lockName) : lockName_(std::move(lockName)) {}
  OAuthTokenStore(const OAuthTokenStore&) = delete;
  OAuthTokenStore& operator=(const OAuthTokenStore&) = delete;

  // A copy, so that it stays valid after the lock is released.
  std::optional<std::string> accessTokenForRefreshToken(std::string_view refreshToken) const;
  // An absent access token removes the entry.
  void setAccessToken(const std::optional<std::string>& accessToken, std::string_view refreshToken);

  const std::string& lockName() const { return lockName_; }

 private:
  std::string lockName_;
  mutable std::mutex lock_;
  std::map<std::string, std::string, std::less<>> accessTokensByRefreshToken_;
};

}  // namespace vog
