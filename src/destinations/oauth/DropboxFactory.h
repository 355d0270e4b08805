// The process-wide Dropbox token factory: the token store of every Dropbox
// connection in this process (so that connections with one refresh token
// share one access token) and the maker of its clients. Made once on first
// use, never copied or destroyed; safe on any thread. Each process (agent,
// helper) has its own and so obtains its own tokens. Two threads that both
// find no token both run the grant; the last store wins.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "destinations/oauth/DropboxDelegate.h"
#include "destinations/oauth/OAuthTokenStore.h"

namespace vog {

class Dropbox;

class DropboxFactory final : public DropboxDelegate {
 public:
  static DropboxFactory& sharedDropboxFactory();

  // A new client of the destination whose delegate is this factory. The
  // secret is the destination's refresh token (or, for destinations set up
  // before short-lived tokens, a long-lived access token).
  std::unique_ptr<Dropbox> dropboxWithTargetUUID(std::string_view targetUUID, std::string_view refreshToken);

  std::optional<std::string> dropboxAccessTokenForRefreshToken(std::string_view refreshToken) override;
  void dropboxDidChangeAccessToken(const std::optional<std::string>& accessToken,
                                   std::string_view refreshToken) override;
  std::string currentRefreshTokenForRefreshToken(std::string_view refreshToken) override;
  void didRotateRefreshToken(std::string_view refreshToken, std::string_view presentedToken,
                             const std::string& newRefreshToken, const std::string& accessToken) override;

 private:
  DropboxFactory() : store_("DropboxFactory lock") {}
  ~DropboxFactory() override = default;
  DropboxFactory(const DropboxFactory&) = delete;
  DropboxFactory& operator=(const DropboxFactory&) = delete;

  OAuthTokenStore store_;
};

}  // namespace vog
