// One signed AWS query-protocol request (SNS, SQS): sends the complete signed
// URL, maps the answer to an AWSQueryResponse or an error of
// "AWSQueryRequestErrorDomain" (-2 not found, -17 for 405, else the HTTP
// status with the service's error document), and retries through AWSRetry.
// Signed URLs only reach log lines and error texts with their credentials
// redacted. A request belongs to one thread; each attempt opens a new connection.
#pragma once
#include <string>
#include <string_view>

#include "groundwork/aws/AWSQueryResponse.h"
#include "groundwork/aws/AWSRetry.h"
#include "groundwork/shared/Error.h"

namespace vog {

class AWSQueryRequest {
 public:
  static constexpr std::string_view errorDomain() { return "AWSQueryRequestErrorDomain"; }

  AWSQueryRequest(std::string method, std::string url, bool retryOnTransientError);

  // Attempts until success, a failure the policy does not retry, or
  // AWSRetry::kMaximumAttempts attempts.
  [[nodiscard]] Result<AWSQueryResponse> execute();
  [[nodiscard]] Result<AWSQueryResponse> executeOnce();

  // Not found fails quietly; HTTP 500 and connection resets are retried after
  // a pause whatever the flag; with the flag, 503 and transient failures too.
  static AWSRetryDecision retryDecisionForError(const Error& error, bool retryOnTransientError);

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }

 private:
  std::string method_;
  std::string url_;
  std::string redactedURL_;
  bool retryOnTransientError_;
};

}  // namespace vog
