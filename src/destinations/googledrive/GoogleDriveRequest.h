// One call of the Google Drive REST API (v2 request forms) over HTTPS, with
// the provider request engine's retries (OAuthRequest). Its own part: the
// API path check, the error mapping, and which failures retry without asking
// (500, 429 and the 403 rate limits), all of them after the growing,
// randomised pause Google asks for. The access token comes from the
// Google Drive token store (or, with none, from a grant per attempt) and
// travels only in the Authorization header. A request belongs to the thread
// that runs it.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "destinations/oauth/GoogleDriveDelegate.h"
#include "destinations/oauth/OAuthRequest.h"

namespace vog {

class GoogleDriveRequest {
 public:
  // The path (with "?" and the query) must begin with "/upload/drive/v2" or
  // "/drive/v2"; the query must not begin with "?". Failures are -1.
  [[nodiscard]] static Result<std::unique_ptr<GoogleDriveRequest>> create(
      const std::optional<std::string>& emailAddress, std::string_view method, std::string_view path,
      const std::optional<std::string>& queryString, std::string_view refreshToken,
      GoogleDriveDelegate* googleDriveDelegate, DataTransferDelegate* dataTransferDelegate);
  // A GET of an absolute URL the service gave (a download URL). Only URLs on
  // the API host over HTTPS are accepted, so the token never goes elsewhere.
  [[nodiscard]] static Result<std::unique_ptr<GoogleDriveRequest>> createWithGetURL(
      std::string_view url, std::string_view refreshToken, GoogleDriveDelegate* googleDriveDelegate,
      DataTransferDelegate* dataTransferDelegate);
  GoogleDriveRequest(std::optional<std::string> emailAddress, std::string method, std::string url,
                     std::string refreshToken, GoogleDriveDelegate* googleDriveDelegate,
                     DataTransferDelegate* dataTransferDelegate);

  void setRequestBody(Bytes body) { request_.setRequestBody(std::move(body)); }
  void setRequestHeader(std::string_view value, std::string_view key) { request_.setRequestHeader(value, key); }
  void setMaximumResponseLength(std::uint64_t bytes) { request_.setMaximumResponseLength(bytes); }
  [[nodiscard]] Result<Bytes> dataWithTargetConnectionDelegate(TargetConnectionDelegate* delegate) {
    return request_.dataWithTargetConnectionDelegate(delegate);
  }
  std::int32_t httpResponseCode() const { return request_.httpResponseCode(); }
  std::optional<std::string> responseHeaderForKey(std::string_view key) const {
    return request_.responseHeaderForKey(key);
  }

  static const OAuthProviderPolicy& policy();

 private:
  OAuthRequest request_;
};

}  // namespace vog
