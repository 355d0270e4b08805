/*
 * Keeps three maps keyed by refresh token (access tokens, newest refresh tokens, destinations)
 * under one mutex, with one shared table of ages that decides what is dropped when a map outgrows
 * its bound. A rotation points every token that led to the presented one straight at the new one,
 * so that a look-up takes one step. The destinations to rewrite are copied out under the lock and
 * their keychain items updated after it is released.
 */
#include "destinations/oauth/OAuthTokenStore.h"

#include <vector>

#include "destinations/Target.h"
#include "groundwork/keychain/KeychainFactory.h"
#include "groundwork/shared/Log.h"

namespace vog {

namespace {
// One update of the existing item: the store replaces the secret in place, so
// a failure leaves the old one.
void storeRefreshToken(const std::string& targetUUID, const std::string& refreshToken) {
  auto keychain = KeychainFactory::keychain();
  auto stored = keychain->createOrUpdateItemWithLabel(std::string(Target::kSecretLabel), targetUUID, refreshToken);
  if (!stored) {
    // The maps have changed already, so this process goes on with the new token although the item
    // holds the old one.
    LogError("could not store the new refresh token of destination {} in the keychain; it keeps the old one: {}",
             targetUUID, stored.error().localizedDescription());
    return;
  }
  LogInfo("stored the refresh token the service issued in place of the old one for destination {}", targetUUID);
}
}  // namespace

// The caller must hold the lock. Drops the entry with the lowest age until the map fits: with 257
// entries one goes. The `keep` key is passed over, so that the entry just written survives its own
// insertion.
template <class Map>
void OAuthTokenStore::keepBounded(Map& map, std::string_view keep) {
  while (map.size() > kMaximumEntries) {
    auto oldest = map.end();
    std::uint64_t oldestAge = UINT64_MAX;
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it->first == keep) continue;
      auto age = ages_.find(it->first);
      // A key without an age counts as 0, older than any stamped key, since the first stamp is 1.
      const std::uint64_t a = age == ages_.end() ? 0 : age->second;
      if (a < oldestAge) {
        oldestAge = a;
        oldest = it;
      }
    }
    // No candidate was found, and erasing end() would be undefined.
    if (oldest == map.end()) return;
    map.erase(oldest);
  }
  // Ages of keys no map holds any more go too.
  if (ages_.size() > 3 * kMaximumEntries) {
    // Starts only above 768 ages (3 * 256), what three full maps with no key in common need. erase
    // returns the next iterator, which keeps the loop valid.
    for (auto it = ages_.begin(); it != ages_.end();) {
      const bool used = accessTokensByRefreshToken_.contains(it->first) || currentRefreshTokens_.contains(it->first) ||
                        targetUUIDsByRefreshToken_.contains(it->first);
      it = used ? std::next(it) : ages_.erase(it);
    }
  }
}

std::optional<std::string> OAuthTokenStore::accessTokenForRefreshToken(std::string_view refreshToken) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = accessTokensByRefreshToken_.find(refreshToken);
  if (it == accessTokensByRefreshToken_.end()) return std::nullopt;
  return it->second;
}

void OAuthTokenStore::setAccessToken(const std::optional<std::string>& accessToken, std::string_view refreshToken) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!accessToken) {
    // Found first and erased by iterator, because std::map's erase takes no string_view key before
    // C++23.
    if (auto it = accessTokensByRefreshToken_.find(refreshToken); it != accessTokensByRefreshToken_.end()) {
      accessTokensByRefreshToken_.erase(it);
    }
    return;
  }
  accessTokensByRefreshToken_.insert_or_assign(std::string(refreshToken), *accessToken);
  // Each store makes the key young again, so that a token still being renewed is not among the
  // first dropped.
  ages_.insert_or_assign(std::string(refreshToken), ++serial_);
  keepBounded(accessTokensByRefreshToken_, refreshToken);
}

void OAuthTokenStore::addTargetUUID(std::string_view targetUUID, std::string_view refreshToken) {
  // Without a destination there is no keychain item to rewrite.
  if (targetUUID.empty()) return;
  std::lock_guard<std::mutex> guard(lock_);
  auto [it, added] = targetUUIDsByRefreshToken_.try_emplace(std::string(refreshToken));
  it->second.insert(std::string(targetUUID));
  // A further destination for a known token grows its set, not the map, so neither age nor bound
  // needs attention.
  if (added) {
    ages_.insert_or_assign(std::string(refreshToken), ++serial_);
    keepBounded(targetUUIDsByRefreshToken_, refreshToken);
  }
}

std::string OAuthTokenStore::currentRefreshToken(std::string_view refreshToken) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = currentRefreshTokens_.find(refreshToken);
  return it == currentRefreshTokens_.end() ? std::string(refreshToken) : it->second;
}

void OAuthTokenStore::rotateRefreshToken(std::string_view refreshToken, std::string_view presentedToken,
                                         const std::string& newRefreshToken, const std::string& accessToken) {
  std::set<std::string> targets;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Example: A was replaced by B, and B is now presented and answered with C. The set becomes
    // {A, B}, and both then point to C. On a first rotation both arguments are A and the set holds
    // it once.
    std::set<std::string, std::less<>> moved{std::string(refreshToken), std::string(presentedToken)};
    for (auto& [key, current] : currentRefreshTokens_) {
      if (current == presentedToken) moved.insert(key);
    }
    for (const auto& key : moved) {
      // A token is not mapped to itself when the service hands back one already in the set.
      if (key != newRefreshToken) currentRefreshTokens_.insert_or_assign(key, newRefreshToken);
      if (auto t = targetUUIDsByRefreshToken_.find(key); t != targetUUIDsByRefreshToken_.end()) {
        targets.insert(t->second.begin(), t->second.end());
      }
    }
    // Filed under the new token as well, so that a later rotation of it finds the same
    // destinations.
    if (!targets.empty()) targetUUIDsByRefreshToken_[newRefreshToken].insert(targets.begin(), targets.end());
    accessTokensByRefreshToken_.insert_or_assign(newRefreshToken, accessToken);
    // All ages are stamped before the bounds are applied, so that the keys of this rotation count
    // as the youngest.
    ages_.insert_or_assign(newRefreshToken, ++serial_);
    for (const auto& key : moved) ages_.insert_or_assign(key, ++serial_);
    keepBounded(currentRefreshTokens_, refreshToken);
    keepBounded(accessTokensByRefreshToken_, refreshToken);
    keepBounded(targetUUIDsByRefreshToken_, newRefreshToken);
  }
  for (const auto& target : targets) storeRefreshToken(target, newRefreshToken);
}

}  // namespace vog
