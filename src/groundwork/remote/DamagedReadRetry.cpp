/*
 * Supplies the policy that repeats a read only when its bytes were damaged, and logs each damaged
 * record.
 */
#include "groundwork/remote/DamagedReadRetry.h"

#include "groundwork/shared/Log.h"

namespace vog {

RetryPolicy DamagedReadRetry::policy(const bool& readFailed) {
  RetryPolicy policy;
  policy.maximumAttempts = kMaximumReads;
  policy.maximumCountedFailures = kMaximumReads + 1;  // the attempt bound alone ends the reads
  policy.initialPause = kInitialPause;
  policy.pauseGrowth = kPauseGrowth;
  policy.maximumPause = kMaximumPause;
  policy.pauseJitter = 0;
  // The flag is captured by reference and looked at on each failure, so it must outlive the policy
  // and be current when an attempt returns.
  policy.classify = [&readFailed](const Error&) -> RetryDecision {
    if (readFailed) return RetryAction::Fail;
    return {RetryAction::AskDelegate, true};
  };
  return policy;
}

void DamagedReadRetry::noteDamaged(std::string_view what, const Error& error) {
  LogWarn("{} arrived damaged: {}", what, error.localizedDescription());
}

}  // namespace vog
