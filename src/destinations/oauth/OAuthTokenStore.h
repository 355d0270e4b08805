// Refresh token -> current access token, in memory only: the shared state of
// the OAuth token factories. Access tokens are never written anywhere and are
// replaced only by a store (after a 401 and a new grant). It also follows
// refresh-token rotation: the newest refresh token handed out in place of
// one a client was made with, and the destinations (keychain items) that
// were made with each refresh token, whose secret a rotation replaces.
// Rotation makes new refresh tokens come and go in a long-running process,
// so the store keeps at most kMaximumEntries of each kind, dropping the
// oldest first (the price of a dropped entry is one more grant). Every
// look-up and change holds the one mutex, and nothing else is locked while
// it is held (keychain writes happen after it is released); safe on any
// thread.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vog {

class OAuthTokenStore {
 public:
  static constexpr std::size_t kMaximumEntries = 256;

  // `lockName` names the mutex in log lines ("GoogleDriveFactory lock").
  explicit OAuthTokenStore(std::string lockName) : lockName_(std::move(lockName)) {}
  OAuthTokenStore(const OAuthTokenStore&) = delete;
  OAuthTokenStore& operator=(const OAuthTokenStore&) = delete;

  // A copy, so that it stays valid after the lock is released.
  std::optional<std::string> accessTokenForRefreshToken(std::string_view refreshToken) const;
  // An absent access token removes the entry.
  void setAccessToken(const std::optional<std::string>& accessToken, std::string_view refreshToken);

  // A client of this destination is made with this refresh token: a rotation
  // of it rewrites the destination's keychain secret.
  void addTargetUUID(std::string_view targetUUID, std::string_view refreshToken);
  // The newest refresh token issued in place of this one, or this one.
  std::string currentRefreshToken(std::string_view refreshToken) const;
  // The grant for `refreshToken`, presented as `presentedToken`, answered a
  // new refresh token: every client whose current token was the presented
  // one moves to the new one, the access token is kept under the new one
  // too (for clients made from the rewritten secret), and the new token
  // replaces the keychain secret of every destination made with any of them,
  // each item in one update (a failed update keeps the old secret and is
  // logged).
  void rotateRefreshToken(std::string_view refreshToken, std::string_view presentedToken,
                          const std::string& newRefreshToken, const std::string& accessToken);

  const std::string& lockName() const { return lockName_; }

 private:
  template <class Map>
  void keepBounded(Map& map, std::string_view keep);

  std::string lockName_;
  mutable std::mutex lock_;
  std::map<std::string, std::string, std::less<>> accessTokensByRefreshToken_;
  std::map<std::string, std::string, std::less<>> currentRefreshTokens_;
  std::map<std::string, std::set<std::string>, std::less<>> targetUUIDsByRefreshToken_;
  // Insertion order of each map's keys, oldest first, for the bound.
  std::uint64_t serial_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> ages_;
};

}  // namespace vog
