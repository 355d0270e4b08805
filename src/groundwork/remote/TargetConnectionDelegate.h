// The question every request class of the S3 and provider clients asks before
// it repeats a failed attempt; the engine and the agent answer it. It is asked
// on the requesting thread, and a request given no delegate takes the answer NO.
#pragma once
#include "groundwork/shared/Error.h"

namespace vog {

class TargetConnectionDelegate {
 public:
  virtual ~TargetConnectionDelegate() = default;
  // Return true to retry. Returning false ends the request with `error` as the
  // delegate leaves it (it may replace it, for example with a stop request's -7).
  virtual bool targetConnectionShouldRetryOnTransientError(Error& error) = 0;
};

}  // namespace vog
