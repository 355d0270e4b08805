// One call of the Amazon Drive API on the shared provider request engine
// (OAuthRequest over RetryEngine), giving only Amazon Drive's policy: the
// access token comes from the AmazonDriveDelegate (the grant runs when there
// is none); an unsuccessful answer becomes an "AmazonDriveErrorDomain" error
// through AmazonDriveErrorResult; not found (-2) ends the call at once; a
// refused token (401, or a 400 saying "Token has expired") is exchanged anew
// and the call repeated at once; 500 and 429 are retried after a pause
// without asking; other transient failures, and a 409 to a content upload,
// only while the TargetConnectionDelegate agrees. A request belongs to one
// thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "destinations/oauth/AmazonDriveDelegate.h"
#include "destinations/oauth/OAuthRequest.h"
#include "destinations/oauth/OAuthTokenGrant.h"
#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class AmazonDriveRequest {
 public:
  // Failures in "AmazonDriveErrorDomain" that end a call.
  static constexpr int kMaximumCountedFailures = 8;
  // The back-off between transient failures: 2 seconds (plus up to one),
  // doubling to 128.
  static constexpr double kInitialPause = 2.0;
  static constexpr double kMaximumPause = 128.0;
  // The largest answer a download holds in memory. Objects of this system
  // are a few megabytes; only records of huge folders grow larger.
  static constexpr std::uint64_t kMaximumObjectLength = 256ull * 1024 * 1024;

  static std::string errorDomain();
  // The refresh-token grant at Amazon's token endpoint.
  static OAuthGrantSettings grantSettings();
  // `contentPut` says the call uploads new content ("PUT" outside the
  // trash), for which a 409 is a passing conflict.
  static const OAuthProviderPolicy& policy(bool contentPut);

  // The delegate must outlive the request; `dataTransferDelegate` may be null.
  AmazonDriveRequest(std::string method, std::string url, std::string refreshToken,
                     AmazonDriveDelegate& amazonDriveDelegate, DataTransferDelegate* dataTransferDelegate);

  void setRequestBody(Bytes body) { request_.setRequestBody(std::move(body)); }
  void setRequestHeader(std::string_view value, std::string_view key) { request_.setRequestHeader(value, key); }
  void setMaximumResponseLength(std::uint64_t bytes) { request_.setMaximumResponseLength(bytes); }

  // The body of the 2xx answer (possibly empty), after retries.
  [[nodiscard]] Result<Bytes> dataWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);

  // Asks the endpoint-discovery address for the account's metadata address
  // with a freshly granted token, without retries. Nothing calls it.
  [[nodiscard]] Result<std::string> metadataURL();

  std::int32_t httpResponseCode() const { return request_.httpResponseCode(); }
  const std::string& method() const { return request_.method(); }
  const std::string& url() const { return request_.url(); }

 private:
  std::string refreshToken_;
  DataTransferDelegate* dataTransferDelegate_;
  OAuthRequest request_;
};

}  // namespace vog
