// Where the transport reads its idle time-out: the user default
// "HTTPTimeoutSeconds", 90 seconds when unset, 0 or negative, read afresh for
// every request so that a value written by another process is used by the
// next request. Safe on any thread.
#pragma once
#include <optional>

namespace vog {

class HTTPTimeoutSetting {
 public:
  static constexpr double kDefaultSeconds = 90;

  static double seconds();

  // Tests only: replaces the user default for this process (nullopt removes it).
  static void setOverrideForTesting(std::optional<double> seconds);
};

}  // namespace vog
