/*
 * Sends a request and returns the answer for a status from 200 to 299, or an Error for anything
 * else. execute gives AWSRetry::run two callables: executeOnce, which makes one try on a
 * connection newly asked of the factory, and retryDecisionForError, which judges the error of a
 * failed try.
 */
#include "groundwork/aws/AWSQueryRequest.h"

#include <fmt/format.h>

#include "groundwork/aws/AWSQueryError.h"
#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/http/HTTPRedaction.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

namespace vog {

// The redacted text is made from the member url_, since the parameter has been moved from by then;
// url_ must therefore be declared before redactedURL_. Logs and error texts here use the redacted
// form.
AWSQueryRequest::AWSQueryRequest(std::string method, std::string url, bool retryOnTransientError)
    : method_(std::move(method)),
      url_(std::move(url)),
      redactedURL_(HTTPRedaction::redactedURL(url_)),
      retryOnTransientError_(retryOnTransientError) {}

Result<AWSQueryResponse> AWSQueryRequest::executeOnce() {
  auto connection = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(url_, method_, nullptr);
  if (!connection) return fail(errorDomain(), -1, fmt::format("cannot make a connection to {}", redactedURL_));
  // The Host header is left to the transport, which writes the port when the URL names one.
  LogDebug("{} {}", method_, redactedURL_);
  VOG_TRY(body, connection->executeRequest());
  std::int32_t code = connection->responseCode();
  if (code >= 200 && code <= 299) {
    LogDebug("HTTP {}; returning response length={}", code, body.size());
    return AWSQueryResponse(code, connection->responseHeaders(), std::move(body));
  }
  // The common statuses are settled first; the body is parsed as an AWS error only when this
  // yields nothing.
  if (auto common = AWSRetry::errorForCommonStatus(errorDomain(), code, redactedURL_)) return fail(std::move(*common));
  AWSQueryError amazonError(errorDomain(), code, body);
  LogDebug("{} {} error: {}", method_, redactedURL_, amazonError.nsError().localizedDescription());
  return fail(amazonError.nsError());
}

// The order of the tests matters. Status 500 and a reset connection are retried whatever the flag
// says, while 503 and transient errors need it: with the flag false, a plain 503 gives Fail.
AWSRetryDecision AWSQueryRequest::retryDecisionForError(const Error& error, bool retryOnTransientError) {
  if (error.isErrorWithDomain(errorDomain(), ErrorCode::NotFound)) return AWSRetryDecision::FailWithoutLog;
  // Read from the user information, which AWSQueryError fills in even when the body cannot be
  // parsed.
  if (error.userInfoInt("HTTPStatusCode") == 500 || error.isConnectionResetError())
    return AWSRetryDecision::RetryAfterPause;
  if (!retryOnTransientError) return AWSRetryDecision::Fail;
  if (error.isErrorWithDomain(errorDomain(), 503) || error.isTransientError()) return AWSRetryDecision::RetryAfterPause;
  return AWSRetryDecision::Fail;
}

Result<AWSQueryResponse> AWSQueryRequest::execute() {
  return AWSRetry::run<AWSQueryResponse>(
      method_, redactedURL_, [this] { return executeOnce(); },
      [this](const Error& error) { return retryDecisionForError(error, retryOnTransientError_); });
}

}  // namespace vog
