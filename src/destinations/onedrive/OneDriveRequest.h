// One call of the OneDrive service (Microsoft Graph v1.0 drive items) on the
// shared provider request engine, with OneDrive's own part: its addresses,
// its error mapping (OneDriveErrorResult) and its retry rules. The access
// token of the destination's refresh token comes from the OneDriveDelegate
// (the process-wide token store) and travels only in the "Authorization"
// header; a 401 renews it through the identity platform's refresh-token
// grant and retries at once; 429 and 500 are retried without asking, after
// the server's Retry-After when it gives one, else after the growing
// back-off; other transient failures are
// retried with a growing back-off while the TargetConnectionDelegate agrees;
// at most 21 failed attempts, and at most two minutes of back-off pauses in
// all (waits the service asks for with Retry-After, up to 400 s each, are
// its own). Addresses the
// service hands out for upload sessions and downloads are pre-authenticated:
// they are sent without the token and never logged. One request per call,
// used by one thread.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "destinations/oauth/OAuthRequest.h"
#include "destinations/oauth/OneDriveDelegate.h"
#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class OneDriveRequest {
 public:
  static constexpr std::string_view kAPIBase = "https://graph.microsoft.com/v1.0";
  static constexpr std::string_view kTokenURL = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
  static constexpr int kMaximumFailures = 21;

  // A call of the API: `path` is relative to kAPIBase and begins with "/";
  // the query must not begin with "?". Code -1 otherwise, before anything is sent.
  [[nodiscard]] static Result<OneDriveRequest> create(std::string method, std::string_view path,
                                                      std::optional<std::string_view> queryString,
                                                      std::string refreshToken, OneDriveDelegate& delegate,
                                                      DataTransferDelegate* dataTransferDelegate);
  // A link the service gave (the next page of a listing); it must lie below kAPIBase.
  [[nodiscard]] static Result<OneDriveRequest> createWithServiceLink(std::string method, std::string_view url,
                                                                     std::string refreshToken,
                                                                     OneDriveDelegate& delegate,
                                                                     DataTransferDelegate* dataTransferDelegate);
  // A pre-authenticated https address the service gave (upload session,
  // download): no token is attached, a 401 is final, and the address is
  // never logged.
  [[nodiscard]] static Result<OneDriveRequest> createPreauthenticated(std::string method, std::string url,
                                                                      DataTransferDelegate* dataTransferDelegate);

  void setRequestBody(Bytes body) { request_->setRequestBody(std::move(body)); }
  void setRequestHeader(std::string_view value, std::string_view key) { request_->setRequestHeader(value, key); }
  void setMaximumResponseLength(std::uint64_t bytes) { request_->setMaximumResponseLength(bytes); }

  // The body of the first 2xx answer, or the error of the last attempt. A
  // redirect (3xx) is not followed: it ends the call with its status as the
  // code, and responseHeaderForKey("Location") tells where it points.
  [[nodiscard]] Result<Bytes> dataWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
    return request_->dataWithTargetConnectionDelegate(delegate);
  }

  std::int32_t httpResponseCode() const { return request_->httpResponseCode(); }
  std::optional<std::string> responseHeaderForKey(std::string_view key) const {
    return request_->responseHeaderForKey(key);
  }

  // One refresh-token grant: the new access token; -26 "Vog Access to this
  // OneDrive account was revoked" for "invalid_grant"; otherwise the status
  // and "OneDrive refresh_token HTTP error <status>". The client registration is
  // the "OneDrive" OAuthClientCredentials; the user default
  // "OneDriveRedirectURI", when set, is sent as "redirect_uri".
  [[nodiscard]] static Result<OAuthTokens> requestAccessToken(std::string_view refreshToken);

 private:
  explicit OneDriveRequest(std::unique_ptr<OAuthRequest> request) : request_(std::move(request)) {}
  std::unique_ptr<OAuthRequest> request_;
};

}  // namespace vog
