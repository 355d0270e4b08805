#include "agent/NextBackupTimeCalculator.h"

#include <time.h>

#include <algorithm>

#include "agent/DistantDates.h"
#include "groundwork/shared/Log.h"

namespace vog {

namespace {

constexpr std::int64_t kHourMs = 3600 * 1000;
constexpr std::int64_t kDayMs = 24 * kHourMs;

// Floor division: dates before 1970 are negative.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

tm localParts(Date d) {
  const time_t t = static_cast<time_t>(floorDiv(d.millisSince1970(), 1000));
  tm parts{};
  ::localtime_r(&t, &parts);
  return parts;
}

std::string localTimeText(Date d) {
  const tm p = localParts(d);
  char buf[64];
  ::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &p);
  return buf;
}

}  // namespace

Date NextBackupTimeCalculator::nextBackupDateWithLastBackupStartDate(Date lastBackupStartDate,
                                                                     const TargetSchedule& schedule, Date now) {
  return NextBackupTimeCalculator(lastBackupStartDate, schedule).nextBackupDate(now);
}

NextBackupTimeCalculator::NextBackupTimeCalculator(Date lastBackupStartDate, const TargetSchedule& schedule)
    : lastBackupStartDate_(lastBackupStartDate),
      scheduleType_(schedule.type()),
      backupHour_(schedule.backupHour()),
      minutesAfterHour_(std::min<std::uint32_t>(schedule.minutesAfterHour(), 59)),
      numberOfHours_(schedule.numberOfHours()) {}

Date NextBackupTimeCalculator::nextBackupDate(Date now) const {
  if (scheduleType_ == TargetSchedule::kDaily) {
    const Date lastPlus24 = Date::fromMillis(lastBackupStartDate_.millisSince1970() + kDayMs);
    LogDebug("lastBackupPlus24Hours = {}", localTimeText(lastPlus24));
    if (lastPlus24 <= now) {
      LogDetail("it's been more than 24 hours since last backup ({})", localTimeText(lastBackupStartDate_));
      return kDistantPast;
    }
    tm parts = localParts(now);
    const int currentHour = parts.tm_hour;
    parts.tm_hour = static_cast<int>(backupHour_);
    parts.tm_min = 0;
    parts.tm_sec = 0;
    parts.tm_isdst = -1;
    if (currentHour >= static_cast<int>(backupHour_)) {
      // Tomorrow at the hour: a calendar day, 23 or 25 hours long on the
      // days the clocks change.
      LogDebug("adding a day to nextBackupDate: now = {}", localTimeText(now));
      parts.tm_mday += 1;
    }
    const time_t t = ::mktime(&parts);
    const Date next = Date::fromMillis(static_cast<std::int64_t>(t) * 1000);
    LogDebug("nextBackupDate from components: {}", localTimeText(next));
    return next;
  }
  if (scheduleType_ == TargetSchedule::kManual) return kDistantFuture;

  // Hourly. The minute is set on the absolute time line (the offset of every
  // zone is whole minutes), so an hour that the clocks repeat or skip cannot
  // move the result to the other side of the change.
  const std::int64_t plusHour = lastBackupStartDate_.millisSince1970() + kHourMs;
  const tm parts = localParts(Date::fromMillis(plusHour));
  const std::int64_t intoHour = (parts.tm_min * 60 + parts.tm_sec) * 1000LL + (plusHour - floorDiv(plusHour, 1000) * 1000);
  std::int64_t next = plusHour - intoHour + static_cast<std::int64_t>(minutesAfterHour_) * 60 * 1000;
  if (next <= lastBackupStartDate_.millisSince1970()) next += kHourMs;
  if (numberOfHours_ > 1) next += static_cast<std::int64_t>(numberOfHours_ - 1) * kHourMs;
  return Date::fromMillis(next);
}

}  // namespace vog
