// The clock, the sleeper and the interface-counter source that the throttle
// classes read. Production code uses system(); tests pass fakes so that the
// throttle arithmetic can be checked without waiting. Copyable; the system
// instance is immutable and safe to share between threads.
#pragma once
#include <cstdint>
#include <functional>

#include "groundwork/shared/Error.h"

namespace vog {

struct NetworkCounters {
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
};

struct ThrottleEnvironment {
  // Seconds since 2001-01-01 00:00:00 UTC.
  std::function<double()> now;
  std::function<void(double seconds)> sleep;
  std::function<Result<NetworkCounters>()> counters;

  static const ThrottleEnvironment& system();
};

// Seconds since 2001-01-01 00:00:00 UTC by the system clock.
double timeIntervalSinceReferenceDate();

}  // namespace vog
