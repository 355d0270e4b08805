// One call of the Google Cloud Storage JSON API v1 over HTTPS, with the
// provider request engine's retries (OAuthRequest): its own part is the URL
// form, the 404 and error mapping, and which failures retry without asking
// (500, 429, after a growing randomised pause); an upload refused for its
// MD5 is sent again once the delegate agrees. The access token comes from the Google Cloud Storage token
// store and travels only in the Authorization header. A request belongs to
// the thread that runs it.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "destinations/oauth/GoogleCloudStorageDelegate.h"
#include "destinations/oauth/OAuthRequest.h"

namespace vog {

class GCSRequest {
 public:
  // The URL is "https://" + the API host + `path` (+ "?" + `queryString`).
  // A query beginning with "?" or a text that is no valid URL fail with -1.
  [[nodiscard]] static Result<std::unique_ptr<GCSRequest>> create(
      const std::optional<std::string>& emailAddress, std::string_view method, std::string_view path,
      const std::optional<std::string>& queryString, std::string_view refreshToken,
      GoogleCloudStorageDelegate* googleCloudStorageDelegate, DataTransferDelegate* dataTransferDelegate);
  static std::unique_ptr<GCSRequest> createWithGetURL(std::string_view url, std::string_view refreshToken,
                                                      GoogleCloudStorageDelegate* googleCloudStorageDelegate,
                                                      DataTransferDelegate* dataTransferDelegate);
  GCSRequest(std::optional<std::string> emailAddress, std::string method, std::string url, std::string refreshToken,
             GoogleCloudStorageDelegate* googleCloudStorageDelegate, DataTransferDelegate* dataTransferDelegate);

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
  // The service's refusal of an upload whose bytes do not have the MD5 sent
  // with it (400 "Provided MD5 hash ... doesn't match calculated MD5 hash"):
  // damaged on the way, nothing stored; sent again like a passing failure.
  static bool isRefusedDigest(const Error& error);

 private:
  OAuthRequest request_;
};

}  // namespace vog
