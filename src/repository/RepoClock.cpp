/*
 * Hands a wait to the injected sleeper, or sleeps it in slices: 450 ms becomes 200, 200 and 50, a
 * stop checked before each.
 */
#include "repository/RepoClock.h"

#include <algorithm>
#include <thread>

namespace vog {

void RepoClock::sleepFor(std::chrono::milliseconds duration) const {
  if (sleep) {
    sleep(duration);
    return;
  }
  constexpr std::chrono::milliseconds kSlice{200};
  while (duration.count() > 0 && !isStopRequested()) {
    const auto step = std::min(duration, kSlice);
    std::this_thread::sleep_for(step);
    duration -= step;
  }
}

}  // namespace vog
