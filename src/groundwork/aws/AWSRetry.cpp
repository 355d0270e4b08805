/*
 * Translates a request's decision on each failure into the retry engine's terms and sets the
 * limits on attempts and pauses. The returned policy owns its text and decision function.
 */
#include "groundwork/aws/AWSRetry.h"

namespace vog {

RetryPolicy AWSRetry::policy(std::string methodAndRedactedURL, Decide decide) {
  RetryPolicy policy;
  // No failure is counted by domain: the attempt bound alone ends the retries.
  policy.maximumCountedFailures = kMaximumAttempts + 1;
  policy.maximumAttempts = kMaximumAttempts;
  policy.initialPause = kInitialPause;
  policy.pauseGrowth = kPauseGrowth;
  policy.maximumPause = kMaximumPause;
  // Without jitter the pauses are predictable: 0.5, 0.75, 1.125 s and so on, up to 5 s.
  policy.pauseJitter = 0;
  policy.classify = [methodAndURL = std::move(methodAndRedactedURL),
                     decide = std::move(decide)](const Error& error) -> RetryDecision {
    switch (decide(error)) {
      case AWSRetryDecision::FailWithoutLog:
        return RetryAction::Fail;
      case AWSRetryDecision::Fail:
        LogError("{}: {}", methodAndURL, error.localizedDescription());
        return RetryAction::Fail;
      // The second member says whether to pause first.
      case AWSRetryDecision::RetryAtOnce:
        return {RetryAction::RetryWithoutAsking, false};
      case AWSRetryDecision::RetryAfterPause:
        return {RetryAction::RetryWithoutAsking, true};
    }
    // Reached only for a value outside the enumeration, which ends the request.
    return RetryAction::Fail;
  };
  return policy;
}

}  // namespace vog
