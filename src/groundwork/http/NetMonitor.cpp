#include "groundwork/http/NetMonitor.h"

#include <algorithm>

#include "groundwork/shared/Log.h"

namespace vog {

std::unique_ptr<NetMonitor> NetMonitor::create(const ThrottleEnvironment& env) {
  auto counters = env.counters();
  if (!counters) {
    LogError("failed to get net stats: {}", counters.error().description());
    return nullptr;
  }
  std::unique_ptr<NetMonitor> m(new NetMonitor(env));
  m->currentSample_.setTimeInterval(env.now());
  m->currentSample_.setRawBytesIn(counters->bytesIn);
  return m;
}

double NetMonitor::sample(double bytesPerSecond) {
  bpsSamples_[numBPSSamples_ % bpsSamples_.size()] = bytesPerSecond;
  ++numBPSSamples_;
  if (numBPSSamples_ < 2) return 1.0;

  auto counters = env_.counters();
  if (!counters) {
    LogError("failed to get net stats: {}", counters.error().description());
    return 1.0;
  }
  previousSample_ = currentSample_;
  const double now = env_.now();
  currentSample_.setTimeInterval(now);
  currentSample_.setRawBytesIn(counters->bytesIn);

  if (currentSample_.rawBytesIn() >= previousSample_.rawBytesIn() && previousSample_.timeInterval() != 0) {
    double d = static_cast<double>(currentSample_.rawBytesIn() - previousSample_.rawBytesIn());
    if (d > kSlackBytes) d -= kSlackBytes;
    const double interval = currentSample_.timeInterval() - previousSample_.timeInterval();
    const double inboundRate = interval > 0 ? d / interval : 0;
    double ratio = 0;
    bool overThreshold = false;
    if (bytesPerSecond != 0) {
      ratio = inboundRate / bytesPerSecond;
      overThreshold = ratio > kThreshold;
    }
    LogTrace("sent: {:0.2f}BPS bytesIn: {} ({:0.2f}BPS) ratio: {:0.2f} threshold: {:0.2f} interval: {:0.2f} {}",
             bytesPerSecond, static_cast<std::uint64_t>(d), inboundRate, ratio, kThreshold, interval,
             overThreshold ? ": over threshold" : "");
    if (overThreshold) overThresholdTime_ = now;
  }
  const double s = currentSample_.timeInterval() - overThresholdTime_;
  if (s < kRecoverySeconds) return std::max(s * kRecoverySlope, kMinimumFactor);
  return 1.0;
}

double NetMonitor::averageBPS() const {
  double sum = 0;
  for (double v : bpsSamples_) sum += v;
  return sum / static_cast<double>(bpsSamples_.size());
}

}  // namespace vog
