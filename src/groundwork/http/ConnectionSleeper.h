// Paces one direction of one HTTP exchange: after every progress callback it
// blocks the transferring thread long enough to keep a fixed rate, or, for the
// automatic throttle, to back off while other traffic is present. Used by the
// one thread that runs the transfer; no locking.
#pragma once
#include <cstdint>
#include <memory>

#include "groundwork/http/HTTPThrottle.h"
#include "groundwork/http/NetMonitor.h"
#include "groundwork/http/ThrottleEnvironment.h"

namespace vog {

class ConnectionSleeper {
 public:
  static constexpr double kBytesPerKilobyte = 1000;
  static constexpr double kMaximumAutomaticSleep = 0.5;

  explicit ConnectionSleeper(const ThrottleEnvironment& env = ThrottleEnvironment::system());

  // Blocks for the time that `throttle` asks after `bytes` were moved since the
  // previous call. The first call only records the time.
  void sleepWithBytesTransmittedThisTime(std::uint64_t bytes, const HTTPThrottle& throttle);

  double lastReceivedTime() const { return lastReceivedTime_; }

 private:
  ThrottleEnvironment env_;
  std::unique_ptr<NetMonitor> netMonitor_;
  double lastReceivedTime_ = 0;
};

}  // namespace vog
