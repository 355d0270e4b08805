// The retry loop shared by the AWS query request (SNS, SQS) and the Glacier
// request: each caller gives one attempt and a policy that classifies a
// failure; the loop pauses 0.5 s, growing by half up to 5 s, between retries
// that ask for a pause, and gives up after a fixed number of attempts so that
// a server that keeps failing never holds the caller for ever. The pause goes
// through one replaceable sleeper so that tests never really sleep. The loop
// runs on the calling thread; the sleeper hook is process-wide and guarded.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

  using Sleeper = std::function<void(double seconds)>;
  // Replaces the real sleep (tests); an empty function restores it.
  static void setSleeperForTesting(Sleeper sleeper);
  static void sleep(double seconds);

  static double nextPause(double pause) { return pause * kPauseGrowth > kMaximumPause ? kMaximumPause : pause * kPauseGrowth; }

  // `redactedURL` must already be free of credentials: it goes into log lines.
  template <class T, class Attempt, class Policy>
  static Result<T> run(std::string_view method, std::string_view redactedURL, Attempt&& attempt, Policy&& policy) {
    double pause = kInitialPause;
    for (int attemptNumber = 1;; ++attemptNumber) {
      Result<T> result = attempt();
      if (result) return result;
      const Error& error = result.error();
      AWSRetryDecision decision = policy(error);
      if (decision == AWSRetryDecision::FailWithoutLog) return result;
      if (decision == AWSRetryDecision::Fail) {
        LogError("{} {}: {}", method, redactedURL, error.localizedDescription());
        return result;
      }
      if (attemptNumber >= kMaximumAttempts) {
        LogError("{} {}: giving up after {} attempts: {}", method, redactedURL, attemptNumber,
                 error.localizedDescription());
        return result;
      }
      LogDetail("retrying {} {}: {}", method, redactedURL, error.localizedDescription());
      if (decision == AWSRetryDecision::RetryAfterPause) {
        sleep(pause);
        pause = nextPause(pause);
      }
    }
  }
};

}  // namespace vog
