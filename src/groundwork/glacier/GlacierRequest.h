// One request to the Amazon Glacier REST interface (API version 2012-06-01):
// each attempt makes a fresh connection, dates and signs it with signature
// version 4, sends the body and maps the answer to a GlacierResponse or an
// error of "GlacierRequestErrorDomain" (-2 not found, -17 for 405, -51002 with
// the service's details). Failures are retried through AWSRetry by the
// request's own policy, within a bound. URLs and credentials reach log lines
// only redacted. A request belongs to one thread.
#pragma once
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "groundwork/aws/AWSRegion.h"
#include "groundwork/aws/AWSRetry.h"
#include "groundwork/glacier/GlacierAuthorizationProvider.h"
#include "groundwork/glacier/GlacierResponse.h"
#include "groundwork/http/DataTransferDelegate.h"

namespace vog {

class GlacierRequest {
 public:
  static constexpr std::string_view errorDomain() { return "GlacierRequestErrorDomain"; }
  static constexpr std::string_view kGlacierVersion = "2012-06-01";
  // Retries after an answer saying the signature did not match (a clock that
  // moved); a key that is simply wrong fails after these.
  static constexpr int kMaximumSignatureMismatchRetries = 2;

  // An empty URL is a programming error ("url may not be nil!").
  GlacierRequest(std::string method, std::string url, AWSRegion awsRegion,
                 std::shared_ptr<const GlacierAuthorizationProvider> gap, bool retryOnTransientError,
                 DataTransferDelegate* dataTransferDelegate);

  // The body is borrowed: it must stay valid until the last execute returns.
  void setRequestData(std::span<const std::uint8_t> data) { requestData_ = data; }
  void setHeader(std::string_view value, std::string_view key);
  // The longest answer body a success may have; the transport's default,
  // meant for service answers, unless set.
  void setMaximumResponseLength(std::uint64_t bytes) { maximumResponseLength_ = bytes; }

  [[nodiscard]] Result<GlacierResponse> execute();
  [[nodiscard]] Result<GlacierResponse> executeOnce();

  // The retry table; `signatureMismatches` counts the mismatches retried so far.
  static AWSRetryDecision retryDecisionForError(const Error& error, bool retryOnTransientError,
                                                int& signatureMismatches);

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }

 private:
  std::string method_;
  std::string url_;
  std::string redactedURL_;
  AWSRegion awsRegion_;
  std::shared_ptr<const GlacierAuthorizationProvider> gap_;
  bool retryOnTransientError_;
  DataTransferDelegate* dataTransferDelegate_;
  std::optional<std::span<const std::uint8_t>> requestData_;
  std::vector<std::pair<std::string, std::string>> extraHeaders_;
  std::optional<std::uint64_t> maximumResponseLength_;
};

}  // namespace vog
