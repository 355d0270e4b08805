// RepoClock is how a repository tells the time, waits between re-reads of a
// head at an eventually consistent destination, and learns that its job must
// stop. Production code uses the system clock and really sleeps (in short
// slices, so that a stop is noticed within a fraction of a second); tests
// install a fake clock and a sleeper that returns at once. A value type whose
// functions are called on the repository's one thread.
#pragma once
#include <chrono>
#include <functional>

#include "groundwork/shared/Date.h"

namespace vog {

class RepoClock {
 public:
  std::function<Date()> now;                                // empty: the system clock
  std::function<void(std::chrono::milliseconds)> sleep;     // empty: sleep the calling thread
  std::function<bool()> stopRequested;                      // empty: never

  Date currentDate() const { return now ? now() : Date::now(); }
  bool isStopRequested() const { return stopRequested && stopRequested(); }
  // Sleeps for the duration or until a stop is requested, whichever is first
  // (an injected sleeper decides for itself).
  void sleepFor(std::chrono::milliseconds duration) const;
};

}  // namespace vog
