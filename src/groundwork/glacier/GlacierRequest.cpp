/*
 * Sends a signed request to Glacier and decides which failures deserve another attempt. execute
 * hands AWSRetry two callbacks: executeOnce, which makes, signs and sends a new connection, and
 * retryDecisionForError, which sorts the resulting error. The status and service details that
 * GlacierError stores in an error are what the decision reads back. Request data and extra headers
 * have to be set before execute, since each attempt uses them again.
 */
#include "groundwork/glacier/GlacierRequest.h"

#include <cassert>

#include <fmt/format.h>

#include "groundwork/aws/AWSURLParts.h"
#include "groundwork/glacier/GlacierError.h"
#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/http/HTTPRedaction.h"
#include "groundwork/shared/ISO8601Date.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {
constexpr std::string_view kSignatureMismatchMessage =
    "The request signature we calculated does not match the signature you provided.";
}

// redactedURL_ is made from the member url_, not from the parameter, which has been moved from by
// then. This relies on url_ being declared before redactedURL_.
GlacierRequest::GlacierRequest(std::string method, std::string url, AWSRegion awsRegion,
                               std::shared_ptr<const GlacierAuthorizationProvider> gap, bool retryOnTransientError,
                               DataTransferDelegate* dataTransferDelegate)
    : method_(std::move(method)),
      url_(std::move(url)),
      redactedURL_(HTTPRedaction::redactedURL(url_)),
      awsRegion_(std::move(awsRegion)),
      gap_(std::move(gap)),
      retryOnTransientError_(retryOnTransientError),
      dataTransferDelegate_(dataTransferDelegate) {
  assert(!url_.empty() && "url may not be nil!");
}

// The value comes before the key here, while the stored pair has the key first.
void GlacierRequest::setHeader(std::string_view value, std::string_view key) {
  extraHeaders_.emplace_back(std::string(key), std::string(value));
}

Result<GlacierResponse> GlacierRequest::executeOnce() {
  auto parts = AWSURLParts::parse(url_);
  if (!parts) return fail(errorDomain(), -1, fmt::format("invalid URL {}", redactedURL_));
  auto connection = HTTPConnectionFactory::theFactory().newHTTPConnectionToURL(url_, method_, dataTransferDelegate_);
  if (!connection) return fail(errorDomain(), -1, fmt::format("cannot make a connection to {}", redactedURL_));
  if (maximumResponseLength_) connection->setMaximumResponseLength(*maximumResponseLength_);

  // One reading of the clock for the date header and the signature.
  Date now = Date::now();
  // Has to precede signing, because the signature takes its day and time from the connection's
  // date.
  connection->setDate(now);
  // The port belongs in the signed Host value whenever the URL names one.
  connection->setRequestHeader(parts->hostAndPort(), "Host");
  connection->setRequestHeader(ISO8601Date::sharedISO8601Date().basicDateTimeStringFromDate(now), "x-amz-date");
  connection->setRequestHeader(kGlacierVersion, "x-amz-glacier-version");
  // Extra headers go on before the signature is computed, so that it covers them.
  for (const auto& [key, value] : extraHeaders_) connection->setRequestHeader(value, key);
  VOG_TRY(authorization, gap_->authorizationForAWSRegion(awsRegion_, *connection, requestData_));
  // Added last, since its value depends on the other headers.
  connection->setRequestHeader(authorization, "Authorization");

  LogDebug("{} {}", method_, redactedURL_);
  // Sends the same bytes that were hashed for the signature; no body is sent as an empty one.
  VOG_TRY(body, connection->executeRequestWithBody(requestData_.value_or(std::span<const std::uint8_t>())));
  std::int32_t code = connection->responseCode();
  if (code >= 200 && code <= 299) {
    LogDebug("HTTP {}; returning response length={}", code, body.size());
    return GlacierResponse(code, connection->responseHeaders(), std::move(body));
  }
  // Statuses with a shared meaning are mapped first; the body is parsed for details only for the
  // others.
  if (auto common = AWSRetry::errorForCommonStatus(errorDomain(), code, redactedURL_)) return fail(std::move(*common));
  Error error = GlacierError::glacierErrorWithDomain(errorDomain(), code, body);
  LogDebug("{} {} error: {}", method_, redactedURL_, error.localizedDescription());
  return fail(std::move(error));
}

// Order matters: not found is settled first, then errors that carry the service's answer, and only
// then connection and transient errors.
AWSRetryDecision GlacierRequest::retryDecisionForError(const Error& error, bool retryOnTransientError,
                                                       int& signatureMismatches) {
  if (error.isErrorWithDomain(errorDomain(), ErrorCode::NotFound)) return AWSRetryDecision::FailWithoutLog;
  if (error.domain() == errorDomain() && error.code() == ErrorCode::AmazonError) {
    // The defaults let an error without these details go through the comparisons below without
    // matching.
    const auto status = error.userInfoInt("HTTPStatusCode").value_or(0);
    const auto code = error.userInfoString("AmazonCode").value_or("");
    const auto message = error.userInfoString("AmazonMessage").value_or("");
    if (retryOnTransientError) {
      if (code == "RequestTimeoutException" || status == 408) return AWSRetryDecision::RetryAtOnce;
      // Compared as a prefix, so any text the service adds after this sentence does not matter.
      if (message.starts_with(kSignatureMismatchMessage)) {
        // With a limit of 2, the first mismatch raises the count to 1 and the second to 2, both
        // with a retry; the third fails.
        if (signatureMismatches >= kMaximumSignatureMismatchRetries) return AWSRetryDecision::Fail;
        ++signatureMismatches;
        return AWSRetryDecision::RetryAfterPause;
      }
      if (status == 500 || code == "ThrottlingException" || status == 503 || status == 505)
        return AWSRetryDecision::RetryAfterPause;
      return AWSRetryDecision::Fail;
    }
    // Without the transient flag, 500 is the one status that is retried; throttling and 503 fail
    // at once.
    return status == 500 ? AWSRetryDecision::RetryAfterPause : AWSRetryDecision::Fail;
  }
  // A reset connection is worth another try, after a pause like any other.
  if (error.isConnectionResetError()) return AWSRetryDecision::RetryAfterPause;
  if (retryOnTransientError && error.isTransientError()) return AWSRetryDecision::RetryAfterPause;
  return AWSRetryDecision::Fail;
}

Result<GlacierResponse> GlacierRequest::execute() {
  // Lives outside the callbacks so that the count carries over from attempt to attempt, yet starts
  // at zero for each execute.
  int signatureMismatches = 0;
  return AWSRetry::run<GlacierResponse>(
      method_, redactedURL_, [this] { return executeOnce(); },
      [this, &signatureMismatches](const Error& error) {
        return retryDecisionForError(error, retryOnTransientError_, signatureMismatches);
      });
}

}  // namespace vog
