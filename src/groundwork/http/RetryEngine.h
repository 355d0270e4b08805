// The one retry loop under every HTTP request class (S3, the AWS query and
// Glacier requests, the provider clients): a caller gives one attempt, a way
// to renew its credentials and a small policy that sorts each failure; the
// loop ends, renews and retries, retries at once, or asks the
// TargetConnectionDelegate, pauses with a growing back-off (randomised where
// the policy asks for it) between retries that pause, honours a server's
// Retry-After (bounded), and gives up after a fixed number of failures in the
// provider's own domain, or of attempts of any kind, or (where the policy
// says) once its own pauses would pass a total, so that a server that keeps
// failing never holds the caller for ever. A renewal that succeeds starts the
// back-off afresh: the failures before it were those of other credentials. A renewal that fails is
// sorted by the same policy as an attempt (a passing failure of the token
// endpoint pauses and renews again, within the same budget), but one the
// policy would answer with another renewal ends the request. A refusal of
// the credentials that a renewal cures is not counted; one right after a
// renewal is. Where a policy counts only
// its own domain, network failures of the transport are retried while the
// delegate agrees, which is how a job waits out a lost connection.
// Runs on the calling thread; the sleeper hook is process-wide and guarded:
// it is the one place where tests take the pauses of every request class.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

enum class RetryAction {
  Fail,                // end the request with this error
  RenewCredentials,    // renew (a 401), then retry without asking
  RetryWithoutAsking,  // retry without asking the delegate (rate limits, 500)
  AskDelegate,         // retry when the error is transient and the delegate agrees
};

// What a policy makes of one failure. `pause` says whether the retry first
// waits for the back-off; left empty, the failure's being transient decides
// that, and an AskDelegate for a failure that is not transient ends the
// request. A policy that sets it has judged the failure itself.
struct RetryDecision {
  RetryDecision(RetryAction action, std::optional<bool> pause = std::nullopt) : action(action), pause(pause) {}
  RetryAction action;
  std::optional<bool> pause;
};

struct RetryPolicy {
  // Failures in this domain are counted; the count reaching
  // `maximumCountedFailures` ends the request.
  std::string domain;
  int maximumCountedFailures = 7;
  // Attempts of one request, the first included, whatever their failures
  // (failed renewals count as attempts); reaching it ends the request with
  // the last failure. 0: no such bound.
  int maximumAttempts = 0;
  // The first pause; each pause multiplies the next by `pauseGrowth`, up to
  // `maximumPause`.
  double initialPause = 1.0;
  double pauseGrowth = 2.0;
  double maximumPause = 16.0;
  // Up to this many seconds, drawn at random, are added to each pause.
  double pauseJitter = 1.0;
  // The most seconds one request pauses of its own accord, all its retries
  // together; the failure whose pause would pass it ends the request. The
  // part of a pause that a server's Retry-After asks for is the server's and
  // does not count; a back-off longer than the ask counts by what it adds.
  // 0: no such bound.
  double maximumTotalPause = 0;
  // A Retry-After longer than this is cut to it.
  double maximumRetryAfter = 60.0;
  std::function<RetryDecision(const Error&)> classify;
  // Transient failures pause before the retry; empty means Error::isTransientError.
  std::function<bool(const Error&)> isTransient;
};

// What one attempt or renewal leaves besides its result: the server's
// Retry-After, in seconds, when its answer carried one.
struct RetryAttemptInfo {
  std::optional<double> retryAfterSeconds;
};

class RetryEngine {
 public:
  using Attempt = std::function<Result<Bytes>(RetryAttemptInfo& info)>;
  using Renew = std::function<Result<void>(RetryAttemptInfo& info)>;

  // `redactedMethodAndURL` goes into log lines and must already be free of
  // credentials. `delegate` may be null: a request with no delegate is not
  // retried on a transient error that needs asking. `attempt` answers a
  // Result of any value type, which the run answers in turn.
  template <class AttemptFunction>
  [[nodiscard]] static std::invoke_result_t<AttemptFunction&, RetryAttemptInfo&> run(
      const RetryPolicy& policy, std::string_view redactedMethodAndURL, AttemptFunction&& attempt,
      const Renew& renew, TargetConnectionDelegate* delegate) {
    using ResultType = std::invoke_result_t<AttemptFunction&, RetryAttemptInfo&>;
    std::optional<typename ResultType::value_type> value;
    Result<void> ran = runAttempts(
        policy, redactedMethodAndURL,
        [&](RetryAttemptInfo& info) -> Result<void> {
          ResultType result = attempt(info);
          if (!result) return fail(std::move(result).error());
          value.emplace(std::move(*result));
          return {};
        },
        renew, delegate);
    if (!ran) return fail(std::move(ran).error());
    return std::move(*value);
  }

  // The seconds a Retry-After value asks for: delta-seconds or an HTTP date
  // (RFC 9110); nothing when it is neither. A date in the past gives 0.
  static std::optional<double> secondsForRetryAfter(std::string_view value);

  using Sleeper = std::function<void(double seconds)>;
  // Replaces the real sleep (tests); an empty function restores it.
  static void setSleeperForTesting(Sleeper sleeper);
  static void sleep(double seconds);

 private:
  static Result<void> runAttempts(const RetryPolicy& policy, std::string_view redactedMethodAndURL,
                                  const std::function<Result<void>(RetryAttemptInfo& info)>& attempt,
                                  const Renew& renew, TargetConnectionDelegate* delegate);
  static RetryDecision decisionForRenewalFailure(const RetryPolicy& policy, const Error& error);
};

}  // namespace vog
