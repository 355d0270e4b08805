// A one-shot timer for a wall-clock date, on the main thread's event loop:
// a timerfd on CLOCK_REALTIME armed with TFD_TIMER_ABSTIME and
// TFD_TIMER_CANCEL_ON_SET. It fires when the clock reaches the date, however
// the clock got there, and it reports at once when the clock is set (by hand,
// by time synchronisation, or by a resume from sleep), so its owner can plan
// again. No polling: an idle timer costs no wake-ups. Main thread only.
#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "groundwork/shared/Date.h"
#include "groundwork/shared/UniqueFd.h"

class QSocketNotifier;

namespace vog {

class WallClockTimer {
 public:
  using Callback = std::function<void()>;

  // `fired` runs when the armed date is reached; `clockChanged` (may be
  // empty) when the wall clock jumped while the timer was armed. After a
  // jump the timer stays armed for the same date.
  WallClockTimer(Callback fired, Callback clockChanged);
  ~WallClockTimer();
  WallClockTimer(const WallClockTimer&) = delete;
  WallClockTimer& operator=(const WallClockTimer&) = delete;

  // Arms the timer for `date` (a past date fires at the next turn of the loop).
  void armAt(Date date);
  void cancel();
  std::optional<Date> fireDate() const { return fireDate_; }
  bool isArmed() const { return fireDate_.has_value(); }

 private:
  void readable();
  void setTime(Date date);

  Callback fired_;
  Callback clockChanged_;
  UniqueFd fd_;  // before the notifier, so it is closed after it
  std::unique_ptr<QSocketNotifier> notifier_;
  std::optional<Date> fireDate_;
};

}  // namespace vog
