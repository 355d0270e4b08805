// What the "Pause" window shows and does, without the window: the number of
// minutes to pause (the user default "defaultPauseMinutes", 30 when unset or
// 0), and the two actions. The controller that owns the window binds its
// minutes field to pauseMinutes and calls ok() or cancel(). Main thread.
#pragma once
#include <cstdint>

#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class PauseConfig;
class UserDefaults;

class PauseController {
 public:
  PauseController(PauseConfig& pauseConfig, UserDefaults& userDefaults);

  std::uint64_t pauseMinutes() const { return pauseMinutes_; }
  void setPauseMinutes(std::uint64_t minutes) { pauseMinutes_ = minutes; }

  // Remembers the minutes as "defaultPauseMinutes" and pauses until now plus
  // that many minutes. Both are tried; a failure to save either is logged
  // and returned (the pause's first), with a description that says what was
  // not saved, for the user: an unsaved pause holds in this process only.
  [[nodiscard]] Result<void> ok();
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
