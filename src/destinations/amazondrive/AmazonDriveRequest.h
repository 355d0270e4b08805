// One call of the Amazon Drive API, run to completion on the calling thread:
// every attempt takes the current access token from the AmazonDriveDelegate
// (fetching one from the OAuth token endpoint when there is none), sends the
// request with it as a bearer token and turns an unsuccessful answer into an
// "AmazonDriveErrorDomain" error (AmazonDriveErrorResult). Around the
// attempts: a refused token is exchanged anew and the call repeated at once;
// 500 and 429 are retried after a random, growing pause without asking;
// other transient failures (and a 409 to a content upload) are retried after
// the same pause only while the TargetConnectionDelegate agrees. A request
// belongs to one thread.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "destinations/amazondrive/AmazonDriveDelegate.h"
#include "groundwork/http/DataTransferDelegate.h"
#include "groundwork/http/HTTPConnection.h"
#include "groundwork/s3/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class AmazonDriveRequest {
 public:
  // Retries that nobody is asked about (after a token refresh, after 500 or
  // 429), counted together per call; the next such failure ends the call.
  static constexpr int kMaximumUnaskedRetries = 8;
  // The back-off exponent: the pause is drawn from 0 to 2^k - 1 seconds (at
  // least 2), k growing from 2 by one per pause up to 8.
  static constexpr int kInitialBackoffExponent = 2;
  static constexpr int kMaximumBackoffExponent = 8;
  // The largest answer a call holds in memory (a downloaded object).
  static constexpr std::uint64_t kMaximumResponseLength = 256ull * 1024 * 1024;

  static std::string errorDomain();

  // Every pause of the Amazon Drive classes goes through here; tests replace
  // it so that nothing really sleeps.
  using Sleeper = std::function<void(double seconds)>;
  static void setSleeperForTesting(Sleeper sleeper);
  static void sleepFor(double seconds);

  // The delegate must outlive the request; `dataTransferDelegate` may be null.
  AmazonDriveRequest(std::string method, std::string url, std::string refreshToken,
                     AmazonDriveDelegate& amazonDriveDelegate, DataTransferDelegate* dataTransferDelegate);

  void setRequestBody(Bytes body) { requestBody_ = std::move(body); }
  void setRequestHeader(std::string_view value, std::string_view key);

  // The body of the 2xx answer (possibly empty), after retries.
  [[nodiscard]] Result<Bytes> dataWithTargetConnectionDelegate(TargetConnectionDelegate* delegate);

  // Asks the endpoint-discovery address for the account's metadata address
  // with a freshly exchanged token, without retries. Nothing calls it.
  [[nodiscard]] Result<std::string> metadataURL();

  std::int32_t httpResponseCode() const { return httpResponseCode_; }
  const HTTPHeaderMap& responseHeaders() const { return responseHeaders_; }
  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }

 private:
  [[nodiscard]] Result<Bytes> dataOnce();
  [[nodiscard]] Result<std::string> requestAccessToken();

  std::string method_;
  std::string url_;
  std::string refreshToken_;
  AmazonDriveDelegate& amazonDriveDelegate_;
  DataTransferDelegate* dataTransferDelegate_;
  std::optional<Bytes> requestBody_;
  HTTPHeaderMap extraRequestHeaders_;
  std::int32_t httpResponseCode_ = 0;
  HTTPHeaderMap responseHeaders_;
};

}  // namespace vog
