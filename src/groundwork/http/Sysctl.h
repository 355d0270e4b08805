// Reads the system-wide network interface byte counters, the input of the
// automatic throttle. On Linux they come from /proc/net/dev; the loopback
// interface is left out, so that transfers between local programs (and our
// own tests) never count as other traffic. Stateless; safe on any thread.
#pragma once
#include <cstdint>
#include <string_view>

#include "groundwork/http/ThrottleEnvironment.h"
#include "groundwork/shared/Error.h"

namespace vog {

class Sysctl {
 public:
  // Sums the received and sent byte counts of every interface but loopback.
  [[nodiscard]] static Result<NetworkCounters> networkBytesIn();

  // The same summing over the text of a /proc/net/dev file.
  [[nodiscard]] static Result<NetworkCounters> parseProcNetDev(std::string_view text);
};

}  // namespace vog
