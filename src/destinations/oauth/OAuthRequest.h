// One REST call of an OAuth provider with retries: the engine that every
// provider request class (Google Drive, Google Cloud Storage, OneDrive,
// Amazon Drive) runs on, each giving only its own policy: its error domain,
// how a failure is sorted, how a non-2xx answer becomes an error, and its
// refresh-token grant. Per attempt it takes the access token from the
// provider's token store (running the grant when there is none, unless the
// provider sends its first attempt without one), sends it only in the
// Authorization header, and keeps the status and headers of the last
// attempt. A grant whose answer carries a new refresh token (services that
// rotate them) is followed: the store presents the new one from then on and
// writes it into the destination's keychain secret. Method and URL reach log
// lines only redacted. A request belongs to
// the thread that runs it.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "destinations/oauth/OAuthRefreshTokenRotation.h"
#include "destinations/oauth/OAuthTokenGrant.h"
#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/http/HTTPConnection.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

// A non-2xx answer, as the provider's error mapping sees it.
struct OAuthErrorResponse {
  std::string action;  // "<method> <redacted URL>"
  std::string urlPath;  // the request URL's path, percent-escaped
  const Bytes& body;
  std::optional<std::string> contentType;
  std::int32_t status;
};

// The provider's token store, seen through two calls (its delegate protocol),
// and the store's following of refresh-token rotation (may be null: then the
// request presents its own refresh token, and a new one from the service
// serves only the rest of this request).
struct OAuthTokenAccess {
  std::function<std::optional<std::string>(std::string_view refreshToken)> lookup;
  std::function<void(const std::optional<std::string>& accessToken, std::string_view refreshToken)> store;
  OAuthRefreshTokenRotation* rotation = nullptr;
};

struct OAuthProviderPolicy {
  // Domain, failure count, back-off and the sorting of failures.
  RetryPolicy retry;
  // False for providers whose first attempt goes out without a token and
  // runs the grant only on a 401.
  bool tokenBeforeFirstAttempt = true;
  std::function<Error(const OAuthErrorResponse&)> errorForResponse;
};

class OAuthRequest {
 public:
  // Runs the provider's grant with the refresh token to present.
  using Grant = std::function<Result<OAuthTokens>(std::string_view refreshToken)>;

  // `policy` must outlive the request; `dataTransferDelegate` may be null.
  OAuthRequest(const OAuthProviderPolicy& policy, std::string method, std::string url, std::string refreshToken,
               OAuthTokenAccess tokens, Grant grant, DataTransferDelegate* dataTransferDelegate);

  void setRequestBody(Bytes body) { requestBody_ = std::move(body); }
  // Replaces a value set earlier for the same name.
  void setRequestHeader(std::string_view value, std::string_view key);
  // Longest 2xx body accepted (downloads of whole files set their own).
  void setMaximumResponseLength(std::uint64_t bytes) { maximumResponseLength_ = bytes; }
  // What log lines and error texts show in place of the URL, for addresses
  // that are themselves a credential (pre-authenticated upload and download
  // addresses some services hand out).
  void setDisplayURL(std::string displayURL) { displayURL_ = std::move(displayURL); }

  // The body of the first 2xx answer, or the error that ended the retries.
  [[nodiscard]] Result<Bytes> dataWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  std::int32_t httpResponseCode() const { return httpResponseCode_; }
  std::optional<std::string> responseHeaderForKey(std::string_view key) const;

  // One attempt, with no retry.
  [[nodiscard]] Result<Bytes> dataOnce(RetryAttemptInfo& info);
  // The grant with the newest refresh token issued for the request's one,
  // its access token stored on success, and a new refresh token in the
  // answer handed to the store's rotation. A failed answer's Retry-After
  // goes into `info`.
  [[nodiscard]] Result<void> renewAccessToken(RetryAttemptInfo& info);

 private:
  const OAuthProviderPolicy& policy_;
  std::string method_;
  std::string url_;
  std::string refreshToken_;
  OAuthTokenAccess tokens_;
  Grant grant_;
  DataTransferDelegate* dataTransferDelegate_;
  std::optional<Bytes> requestBody_;
  HTTPHeaderMap extraRequestHeaders_;
  std::optional<std::uint64_t> maximumResponseLength_;
  std::optional<std::string> displayURL_;
  // A token renewed while there is no store to keep it: used by the next attempt only.
  std::optional<std::string> renewedToken_;
  // A refresh token the service issued while there is no rotation to keep it.
  std::optional<std::string> rotatedRefreshToken_;
  std::int32_t httpResponseCode_ = 0;
  HTTPHeaderMap responseHeaders_;
};

}  // namespace vog
