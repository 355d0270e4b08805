// The retry policy shared by the AWS query request (SNS, SQS) and the
// Glacier request, run by the one RetryEngine: each caller gives one attempt
// and a function that decides on a failure; retries that ask for a pause wait
// 0.5 s, growing by half up to 5 s, no delegate is asked, and the request
// gives up after a fixed number of attempts so that a server that keeps
// failing never holds the caller for ever. Pauses go through the engine's
// sleeper, so that tests never really sleep. Runs on the calling thread.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "groundwork/http/RetryEngine.h"
#include "groundwork/shared/Error.h"
#include "groundwork/shared/Log.h"

namespace vog {

enum class AWSRetryDecision {
  Fail,             // give up and log the failure
  FailWithoutLog,   // give up quietly (not found)
  RetryAtOnce,      // try again without pausing or growing the pause
  RetryAfterPause,  // pause, grow the pause, try again
};

class AWSRetry {
 public:
  static constexpr double kInitialPause = 0.5;
  static constexpr double kPauseGrowth = 1.5;
  static constexpr double kMaximumPause = 5.0;
  // Attempts of one request, the first included.
  static constexpr int kMaximumAttempts = 8;

  // The failures both request kinds map alike: 405 (-17, logged) and 404
  // (-2) in the request's domain; nothing for any other status.
  static std::optional<Error> errorForCommonStatus(std::string_view domain, std::int32_t code,
                                                   std::string_view redactedURL) {
    if (code == 405) {
      std::string text = fmt::format("{} 405 error", redactedURL);
      LogError("{}", text);
      return Error(domain, ErrorCode::HTTP405, text);
    }
    if (code == 404) {
      LogDebug("returning not-found error");
      return Error(domain, ErrorCode::NotFound, fmt::format("{} not found", redactedURL));
    }
    return std::nullopt;
  }

  using Decide = std::function<AWSRetryDecision(const Error&)>;
  // The engine's policy for one request; a failure `decide` ends is logged
  // (but for FailWithoutLog) as "METHOD URL: error".
  static RetryPolicy policy(std::string methodAndRedactedURL, Decide decide);

  // `redactedURL` must already be free of credentials: it goes into log lines.
  template <class T, class Attempt, class Policy>
  static Result<T> run(std::string_view method, std::string_view redactedURL, Attempt&& attempt, Policy&& decide) {
    std::string methodAndURL = fmt::format("{} {}", method, redactedURL);
    const RetryPolicy retryPolicy = policy(methodAndURL, Decide(std::forward<Policy>(decide)));
    return RetryEngine::run(
        retryPolicy, methodAndURL, [&](RetryAttemptInfo&) -> Result<T> { return attempt(); }, {}, nullptr);
  }
};

}  // namespace vog
