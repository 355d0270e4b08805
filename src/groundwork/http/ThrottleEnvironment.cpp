/*
 * Supplies the real clock, sleep and interface counters as one shared set of callables, built on
 * first use.
 */
#include "groundwork/http/ThrottleEnvironment.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "groundwork/http/Sysctl.h"

namespace vog {

namespace {
// 31 years with 8 leap days: 11323 days of 86400 seconds.
constexpr double kSecondsFrom1970To2001 = 978307200.0;
}

double timeIntervalSinceReferenceDate() {
  using namespace std::chrono;
  const auto since1970 = duration<double>(system_clock::now().time_since_epoch()).count();
  return since1970 - kSecondsFrom1970To2001;
}

const ThrottleEnvironment& ThrottleEnvironment::system() {
  static const ThrottleEnvironment env{
      .now = [] { return timeIntervalSinceReferenceDate(); },
      .sleep =
          [](double seconds) {
            // Zero, negative, infinite and NaN waits return at once; the last two have no
            // meaningful conversion to clock ticks.
            if (seconds > 0 && std::isfinite(seconds)) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
          },
      .counters = [] { return Sysctl::networkBytesIn(); },
  };
  return env;
}

}  // namespace vog
