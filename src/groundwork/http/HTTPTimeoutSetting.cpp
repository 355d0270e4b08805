#include "groundwork/http/HTTPTimeoutSetting.h"

#include <atomic>
#include <cmath>

namespace vog {

namespace {
// NaN marks "no override".
std::atomic<double> gOverride{std::nan("")};

// The user default itself; kept in one place so that the settings store can
// change without touching the transport.
std::optional<double> userDefaultTimeout() { return std::nullopt; }
}  // namespace

double HTTPTimeoutSetting::seconds() {
  double o = gOverride.load(std::memory_order_relaxed);
  std::optional<double> v = std::isnan(o) ? userDefaultTimeout() : std::optional<double>(o);
  if (!v || !(*v > 0) || !std::isfinite(*v)) return kDefaultSeconds;
  return *v;
}

void HTTPTimeoutSetting::setOverrideForTesting(std::optional<double> seconds) {
  gOverride.store(seconds ? *seconds : std::nan(""), std::memory_order_relaxed);
}

}  // namespace vog
