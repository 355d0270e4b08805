// When a destination's next backup is due, from its schedule and its last
// backup start, in the local time zone: daily at the backup hour (due at once
// when the last start is 24 hours old or older), hourly every N hours at a
// minute after the hour, or never (manual). Calendar days follow the time
// zone's rules, so a daily backup stays at its hour across daylight-saving
// changes. Pure: the current time is an argument. Any thread.
#pragma once
#include <cstdint>

#include "destinations/TargetSchedule.h"
#include "groundwork/shared/Date.h"

namespace vog {

class NextBackupTimeCalculator {
 public:
  static Date nextBackupDateWithLastBackupStartDate(Date lastBackupStartDate, const TargetSchedule& schedule,
                                                    Date now = Date::now());

  NextBackupTimeCalculator(Date lastBackupStartDate, const TargetSchedule& schedule);
  Date nextBackupDate(Date now) const;

 private:
  Date lastBackupStartDate_;
  std::uint32_t scheduleType_;
  std::uint32_t backupHour_;
  std::uint32_t minutesAfterHour_;
  std::uint32_t numberOfHours_;
};

}  // namespace vog
