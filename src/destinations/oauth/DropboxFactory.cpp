/*
 * Makes Dropbox clients and answers their token questions from a single store. The factory adds no
 * state or locking of its own around the store calls, so thread safety rests on the store and on
 * the one-time creation of the instance.
 */
#include "destinations/oauth/DropboxFactory.h"

#include "destinations/dropbox/Dropbox.h"

namespace vog {

DropboxFactory& DropboxFactory::sharedDropboxFactory() {
  // Never destroyed: clients keep it as an unowned delegate until exit.
  static DropboxFactory* instance = new DropboxFactory();
  return *instance;
}

std::unique_ptr<Dropbox> DropboxFactory::dropboxWithTargetUUID(std::string_view targetUUID,
                                                               std::string_view refreshToken) {
  // The link from UUID to refresh token must be in place before a client can report a rotation.
  store_.addTargetUUID(targetUUID, refreshToken);
  return std::make_unique<Dropbox>(std::string(targetUUID), std::string(refreshToken), *this);
}

std::optional<std::string> DropboxFactory::dropboxAccessTokenForRefreshToken(std::string_view refreshToken) {
  return store_.accessTokenForRefreshToken(refreshToken);
}

void DropboxFactory::dropboxDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                                 std::string_view refreshToken) {
  store_.setAccessToken(accessToken, refreshToken);
}

std::string DropboxFactory::currentRefreshTokenForRefreshToken(std::string_view refreshToken) {
  return store_.currentRefreshToken(refreshToken);
}

// The first two tokens differ after an earlier rotation: a client made with A that presented B and
// was given C arrives here as (A, B, C).
void DropboxFactory::didRotateRefreshToken(std::string_view refreshToken, std::string_view presentedToken,
                                           const std::string& newRefreshToken, const std::string& accessToken) {
  store_.rotateRefreshToken(refreshToken, presentedToken, newRefreshToken, accessToken);
}

}  // namespace vog
