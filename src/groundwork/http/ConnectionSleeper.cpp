/*
 * Turns the bytes moved and the time since the last call into a sleep.
 */
#include "groundwork/http/ConnectionSleeper.h"

#include <algorithm>

namespace vog {

ConnectionSleeper::ConnectionSleeper(const ThrottleEnvironment& env) : env_(env), netMonitor_(NetMonitor::create(env)) {}

void ConnectionSleeper::sleepWithBytesTransmittedThisTime(std::uint64_t bytes, const HTTPThrottle& throttle) {
  const double now = env_.now();
  const double elapsed = now - lastReceivedTime_;
  double debt = 0;
  if (elapsed > 0) {
    if (throttle.throttleType() == HTTPThrottle::kFixed && throttle.throttleKBPS() > 0) {
      if (lastReceivedTime_ != 0) {
        // At 200 KB/s, 100,000 bytes are due 0.5 s; if 0.2 s passed, it sleeps 0.3 s.
        debt = static_cast<double>(bytes) / (static_cast<double>(throttle.throttleKBPS()) * kBytesPerKilobyte) - elapsed;
        if (debt > 0) env_.sleep(debt);
      }
    } else if (throttle.throttleType() == HTTPThrottle::kAutomatic && bytes > 0) {
      const double factor = netMonitor_ ? netMonitor_->sample(static_cast<double>(bytes) / elapsed) : 0;
      if (factor == 0) {
        env_.sleep(kMaximumAutomaticSleep);
      } else {
        // A factor of 0.5 doubles the time: 0.2 s elapsed adds 0.2 s.
        const double w = elapsed / factor - elapsed;
        if (w > 0) env_.sleep(std::min(w, kMaximumAutomaticSleep));
      }
    }
  }
  // Read again so the sleep is not counted as elapsed. A negative debt backdates the mark,
  // crediting slow time to the next call.
  lastReceivedTime_ = env_.now() + (debt < 0 ? debt : 0);
}

}  // namespace vog
