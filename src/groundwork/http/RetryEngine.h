// The one retry loop under the HTTP provider clients: a caller gives one
// attempt, a way to renew its credentials and a small policy that sorts each
// failure; the loop ends, renews and retries, retries at once, or asks the
// TargetConnectionDelegate, pauses with a doubling, randomised back-off
// between transient failures, honours a server's Retry-After (bounded), and
// gives up after a fixed number of failures in the provider's own domain so
// that a server that keeps failing never holds the caller for ever. Network
// failures of the transport are not counted: they are retried while the
// delegate agrees, which is how a job waits out a lost connection.
// Runs on the calling thread; the sleeper hook is process-wide and guarded.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

struct RetryPolicy {
  // Failures in this domain are counted; the count reaching
  // `maximumCountedFailures` ends the request.
  std::string domain;
  int maximumCountedFailures = 7;
  double initialPause = 1.0;
  double maximumPause = 16.0;
  // A Retry-After longer than this is cut to it.
  double maximumRetryAfter = 60.0;
  std::function<RetryAction(const Error&)> classify;
  // Transient failures pause before the retry; empty means Error::isTransientError.
  std::function<bool(const Error&)> isTransient;
};

// What one attempt leaves besides its result: the server's Retry-After, in
// seconds, when its answer carried one.
struct RetryAttemptInfo {
  std::optional<double> retryAfterSeconds;
};

class RetryEngine {
 public:
  using Attempt = std::function<Result<Bytes>(RetryAttemptInfo& info)>;
  using Renew = std::function<Result<void>()>;

  // `redactedMethodAndURL` goes into log lines and must already be free of
  // credentials. `delegate` may be null: a request with no delegate is not
  // retried on a transient error that needs asking.
  [[nodiscard]] static Result<Bytes> run(const RetryPolicy& policy, std::string_view redactedMethodAndURL,
                                         const Attempt& attempt, const Renew& renew,
                                         TargetConnectionDelegate* delegate);

  // The seconds a Retry-After value asks for: delta-seconds or an HTTP date
  // (RFC 9110); nothing when it is neither. A date in the past gives 0.
  static std::optional<double> secondsForRetryAfter(std::string_view value);

  using Sleeper = std::function<void(double seconds)>;
  // Replaces the real sleep (tests); an empty function restores it.
  static void setSleeperForTesting(Sleeper sleeper);
  static void sleep(double seconds);
};

}  // namespace vog
