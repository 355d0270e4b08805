// One call of the Dropbox API v2 on the shared provider request engine, with
// Dropbox's own part: the destination's long-lived access token in the
// "Authorization" header (there is no refresh: a 401 ends the call with
// -26), its error mapping (DropboxErrorResult) and its retry rules: 429 and
// 500 are retried without asking, after the server's Retry-After when it
// gives one, at most kMaximumFailures times; other transient failures are
// retried with a growing back-off (at most 16 s) while the
// TargetConnectionDelegate agrees; route errors (409) and not-found end the
// call at once. One request per call, used by one thread.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
  static constexpr int kMaximumFailures = 10;

  // Code -1 "invalid URL: <redacted URL>" for an address that is not an https URL of
  // one of the two hosts, before anything is sent.
  [[nodiscard]] static Result<DropboxRequest> create(std::string method, std::string urlString,
                                                     std::string accessToken,
                                                     DataTransferDelegate* dataTransferDelegate);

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
