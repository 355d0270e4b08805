// One call of the Dropbox API v2 on the shared provider request engine, with
// Dropbox's own part. Access tokens are short-lived: each attempt takes the
// current one from the Dropbox token store (DropboxFactory), obtaining one
// with the refresh-token grant when there is none, and an answer that the
// token expired or is invalid runs the grant again and retries at once. A
// destination set up before short-lived tokens holds a long-lived access
// token as its secret: the token endpoint refuses it as a refresh token
// ("invalid_grant"), and it is then used as the access token itself; when
// the API refuses it in turn, the call ends with -26 (access revoked). The
// same holds when no Dropbox client registration is configured. Errors map
// through DropboxErrorResult; 429 and 500 are retried without asking, after
// the server's Retry-After when it gives one, at most kMaximumFailures times;
// other transient failures are retried with a growing back-off (at most
// 16 s) while the TargetConnectionDelegate agrees; route errors (409) and
// not-found end the call at once. One request per call, used by one thread.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "destinations/oauth/DropboxDelegate.h"
#include "destinations/oauth/OAuthRequest.h"
#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class DropboxRequest {
 public:
  static constexpr std::string_view kAPIHost = "https://api.dropboxapi.com";
  static constexpr std::string_view kContentHost = "https://content.dropboxapi.com";
  static constexpr std::string_view kTokenURL = "https://api.dropboxapi.com/oauth2/token";
  static constexpr int kMaximumFailures = 10;

  // Code -1 "invalid URL: <redacted URL>" for an address that is not an https URL of
  // one of the two hosts, before anything is sent.
  [[nodiscard]] static Result<DropboxRequest> create(std::string method, std::string urlString,
                                                     std::string refreshToken, DropboxDelegate& delegate,
                                                     DataTransferDelegate* dataTransferDelegate);

  // The refresh-token grant, or the secret itself as a long-lived access
  // token where it is none (see above); -26 "Vog Access to this Dropbox
  // account was revoked" for a secret already in use as such a token.
  // The service's refusal of a call whose bytes do not have the content_hash
  // sent with them ("content_hash_mismatch"): damaged on the way, nothing
  // taken; sent again like a passing failure once the delegate agrees.
  static bool isRefusedDigest(const Error& error);
  [[nodiscard]] static Result<OAuthTokens> requestAccessToken(std::string_view refreshToken, DropboxDelegate& delegate);

  void setRequestBody(Bytes body) { request_->setRequestBody(std::move(body)); }
  void setRequestHeader(std::string_view value, std::string_view key) { request_->setRequestHeader(value, key); }
  void setMaximumResponseLength(std::uint64_t bytes) { request_->setMaximumResponseLength(bytes); }

  [[nodiscard]] Result<Bytes> dataWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
    return request_->dataWithTargetConnectionDelegate(delegate);
  }
  std::int32_t httpResponseCode() const { return request_->httpResponseCode(); }
  std::optional<std::string> responseHeaderForKey(std::string_view key) const {
    return request_->responseHeaderForKey(key);
  }

 private:
  explicit DropboxRequest(std::unique_ptr<OAuthRequest> request) : request_(std::move(request)) {}
  std::unique_ptr<OAuthRequest> request_;
};

}  // namespace vog
