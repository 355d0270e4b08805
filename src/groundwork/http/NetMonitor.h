// Measures whether other programs use the network while a transfer runs, by
// comparing the growth of the inbound interface counters with the transfer's
// own rate, and answers a speed factor for the automatic throttle. Each
// transfer direction owns one; it is used by one thread only and never locks.
#pragma once
#include <array>
#include <cstdint>
#include <memory>

#include "groundwork/http/NetMonSample.h"
#include "groundwork/http/ThrottleEnvironment.h"

namespace vog {

class NetMonitor {
 public:
  static constexpr double kSlackBytes = 300;
  static constexpr double kThreshold = 0.3;
  static constexpr double kRecoverySeconds = 8;
  static constexpr double kRecoverySlope = 0.125;
  static constexpr double kMinimumFactor = 0.0001;
  static constexpr double kDistantPast = -63114076800.0;  // 0001-01-01, seconds since 2001

  // Reads the counters once; nullptr (logged) when they cannot be read.
  static std::unique_ptr<NetMonitor> create(const ThrottleEnvironment& env = ThrottleEnvironment::system());

  // Takes the transfer's own rate in bytes per second and answers a speed
  // factor in (0, 1]: 1 with no other traffic, growing back to 1 within eight
  // seconds of the last moment other traffic was seen.
  double sample(double bytesPerSecond);
  double averageBPS() const;

  double overThresholdTime() const { return overThresholdTime_; }

 private:
  explicit NetMonitor(const ThrottleEnvironment& env) : env_(env) {}

  ThrottleEnvironment env_;
  NetMonSample currentSample_;
  NetMonSample previousSample_;
  double overThresholdTime_ = kDistantPast;
  std::uint64_t numBPSSamples_ = 0;
  std::array<double, 4> bpsSamples_{};
};

}  // namespace vog
