// What the "Pause" window shows and does, without the window: the number of
// minutes to pause (the user default "defaultPauseMinutes", 30 when unset or
// 0), and the two actions. The controller that owns the window binds its
// minutes field to pauseMinutes and calls ok() or cancel(). Main thread.
#pragma once
#include <cstdint>

#include "groundwork/shared/Date.h"

namespace vog {

class PauseConfig;
class UserDefaults;

class PauseController {
 public:
  PauseController(PauseConfig& pauseConfig, UserDefaults& userDefaults);

  std::uint64_t pauseMinutes() const { return pauseMinutes_; }
  void setPauseMinutes(std::uint64_t minutes) { pauseMinutes_ = minutes; }

  // Remembers the minutes as "defaultPauseMinutes" and pauses until now plus
  // that many minutes (a failure to save the pause is logged).
  void ok();
  // Changes nothing; the window just closes.
  void cancel() {}

  // `now` plus that many minutes, at most the distant future.
  static Date resumeDateAfterMinutes(Date now, std::uint64_t minutes);

 private:
  PauseConfig& pauseConfig_;
  UserDefaults& userDefaults_;
  std::uint64_t pauseMinutes_ = 30;
};

}  // namespace vog
