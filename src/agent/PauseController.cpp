#include "agent/PauseController.h"

#include "agent/PauseConfig.h"
#include "groundwork/shared/Log.h"
#include "groundwork/settings/UserDefaults.h"

namespace vog {

PauseController::PauseController(PauseConfig& pauseConfig, UserDefaults& userDefaults)
    : pauseConfig_(pauseConfig), userDefaults_(userDefaults) {
  const std::int64_t minutes = userDefaults_.integerForKey("defaultPauseMinutes");
  pauseMinutes_ = minutes > 0 ? static_cast<std::uint64_t>(minutes) : 30;
}

void PauseController::ok() {
  if (auto saved = userDefaults_.setInteger(static_cast<std::int64_t>(pauseMinutes_), "defaultPauseMinutes"); !saved) {
    LogError("failed to save defaultPauseMinutes: {}", saved.error().description());
  }
  if (auto set = pauseConfig_.setResumeDate(Date::now().addingSeconds(static_cast<double>(pauseMinutes_) * 60.0));
      !set) {
    LogError("error saving pause config: {}", set.error().description());
  }
}

}  // namespace vog
