/*
 * Turns a number of minutes into a resume date for the pause state and remembers the number as the
 * default for next time. The constructor reads that default, and ok saves it and sets the pause as
 * two independent steps.
 */
#include "agent/PauseController.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "agent/DistantDates.h"
#include "agent/PauseConfig.h"
#include "groundwork/shared/Log.h"
#include "groundwork/settings/UserDefaults.h"

namespace vog {

PauseController::PauseController(PauseConfig& pauseConfig, UserDefaults& userDefaults)
    : pauseConfig_(pauseConfig), userDefaults_(userDefaults) {
  const std::int64_t minutes = userDefaults_.integerForKey("defaultPauseMinutes");
  // Zero and negative values both fall back to 30.
  pauseMinutes_ = minutes > 0 ? static_cast<std::uint64_t>(minutes) : 30;
}

Date PauseController::resumeDateAfterMinutes(Date now, std::uint64_t minutes) {
  // Any number the field takes: a pause that would end after the distant
  // future ends there, and paused it is.
  const std::int64_t millisLeft = kDistantFuture.millisSince1970() - now.millisSince1970();
  // Comparing before multiplying keeps the product from overflowing. The division rounds down:
  // with 150000 ms left the limit is 2, so 1 minute gives now plus 60000 ms and 2 or more give the
  // distant future.
  if (millisLeft <= 0 || minutes >= static_cast<std::uint64_t>(millisLeft) / 60000) return kDistantFuture;
  return Date::fromMillis(now.millisSince1970() + static_cast<std::int64_t>(minutes) * 60000);
}

Result<void> PauseController::ok() {
  // Capped at the largest signed value, since a larger number would turn negative in the cast and
  // be read back as 30.
  const auto remembered = static_cast<std::int64_t>(
      std::min<std::uint64_t>(pauseMinutes_, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  auto saved = userDefaults_.setInteger(remembered, "defaultPauseMinutes");
  if (!saved) LogError("failed to save defaultPauseMinutes: {}", saved.error().description());
  auto set = pauseConfig_.setResumeDate(resumeDateAfterMinutes(Date::now(), pauseMinutes_));
  // Checked before the other result, so when both fail the caller gets this error and the other is
  // only logged.
  if (!set) {
    LogError("error saving pause config: {}", set.error().description());
    return fail(Error(set.error().domain(), set.error().code(),
                      fmt::format("The pause was not saved: {}", set.error().description()))
                    .withUnderlyingError(set.error()));
  }
  if (!saved) {
    return fail(Error(saved.error().domain(), saved.error().code(),
                      fmt::format("The number of minutes to pause was not saved: {}", saved.error().description()))
                    .withUnderlyingError(saved.error()));
  }
  return {};
}

}  // namespace vog
