/*
 * Words a number of seconds as a phrase, choosing the unit by the whole seconds plus one.
 */
#include "groundwork/shared/Time.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace vog {

std::string Time::descriptionForTimeRemaining(double x) {
  // Truncate toward zero, keeping absurd values (infinite, NaN, beyond 64
  // bits) inside the integer range instead of overflowing.
  if (std::isnan(x)) x = 0;
  std::int64_t whole = 0;
  if (x >= 9.0e18) {
    // One below the maximum leaves room for the + 1 that follows.
    whole = std::numeric_limits<std::int64_t>::max() - 1;
  } else if (x <= -9.0e18) {
    whole = std::numeric_limits<std::int64_t>::min();
  } else {
    whole = static_cast<std::int64_t>(x);
  }
  // Counts the second in progress: 4.2 gives "About 5 seconds".
  const std::int64_t s = whole + 1;
  if (s <= 29) return fmt::format("About {} second{}", s, x < 1 ? "" : "s");
  if (s <= 59) return "Less than a minute";
  if (s <= 3599) {
    const std::int64_t minutes = s / 60;
    return fmt::format("About {} minute{}", minutes, minutes == 1 ? "" : "s");
  }
  // The limit is one second short of 25 hours, so 24 hours still reads "About 24 hours".
  if (s <= 89'999) {
    const std::int64_t hours = s / 3600;
    return fmt::format("About {} hour{}", hours, hours == 1 ? "" : "s");
  }
  // Whole hours are taken first: 36 hours give 1.5.
  const double days = static_cast<double>(s / 3600) / 24.0;
  if (days == 1.0) return "About 1 day";
  return fmt::format("About {:.1f} days", days);
}

}  // namespace vog
