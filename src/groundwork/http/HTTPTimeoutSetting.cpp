#include "groundwork/http/HTTPTimeoutSetting.h"

#include <atomic>
#include <cmath>

#include "groundwork/settings/UserDefaults.h"

namespace vog {

namespace {
// NaN marks "no override".
std::atomic<double> gOverride{std::nan("")};

// "HTTPTimeoutSeconds" from the user defaults, read again for every request
// (the store re-parses its file only when the file changed). Unset reads as 0,
// which means the default.
std::optional<double> userDefaultTimeout() {
  auto& defaults = UserDefaults::standardUserDefaults();
  if (!defaults.hasKey("HTTPTimeoutSeconds")) return std::nullopt;
  return defaults.doubleForKey("HTTPTimeoutSeconds");
}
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
