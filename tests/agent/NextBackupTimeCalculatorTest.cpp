// When the next backup is due, by schedule type, in two time zones, on
// ordinary days and on both daylight-saving days of each.
#include <gtest/gtest.h>

#include "agent/DistantDates.h"
#include "agent/NextBackupTimeCalculator.h"
#include "agent/AgentTestSupport.h"

namespace vog {
namespace {

using test::local;
using test::utc;

TargetSchedule daily(std::uint32_t hour) { return TargetSchedule(TargetSchedule::kDaily, 0, 0, hour, 24, false, 0, 0); }
TargetSchedule hourly(std::uint32_t hours, std::uint32_t minute) {
  return TargetSchedule(0, hours, minute, 0, 24, false, 0, 0);
}

struct Case {
  const char* name;
  const char* zone;
  TargetSchedule schedule;
  const char* lastStartLocal;  // in the zone
  const char* nowLocal;
  const char* expectedLocal;   // the zone's wall clock, checked by its UTC instant below
  const char* expectedUTC;
};

TEST(NextBackupTimeCalculatorTest, DailyAndHourlyByTheLocalCalendarAcrossDaylightSavingChanges) {
  const Case cases[] = {
      // Ordinary days.
      {"daily before the hour", "Europe/Berlin", daily(11), "2026-06-09 11:00", "2026-06-10 10:30", "2026-06-10 11:00",
       "2026-06-10 09:00"},
      {"daily after the hour", "Europe/Berlin", daily(11), "2026-06-09 15:30", "2026-06-10 11:30", "2026-06-11 11:00",
       "2026-06-11 09:00"},
      {"hourly every 3 at :15", "Europe/Berlin", hourly(3, 15), "2026-06-10 09:40", "2026-06-10 09:45",
       "2026-06-10 12:15", "2026-06-10 10:15"},
      {"hourly every hour at :30", "America/New_York", hourly(1, 30), "2026-06-10 09:10", "2026-06-10 09:20",
       "2026-06-10 10:30", "2026-06-10 14:30"},
      {"minute clamped to 59", "America/New_York", hourly(1, 75), "2026-06-10 09:10", "2026-06-10 09:20",
       "2026-06-10 10:59", "2026-06-10 14:59"},
      // Spring: the day is 23 hours long, the daily backup keeps its hour.
      {"Berlin spring daily", "Europe/Berlin", daily(11), "2026-03-28 11:00", "2026-03-28 12:00", "2026-03-29 11:00",
       "2026-03-29 09:00"},
      {"Berlin spring daily in the skipped hour", "Europe/Berlin", daily(2), "2026-03-28 02:00", "2026-03-28 23:00",
       "2026-03-29 03:00", "2026-03-29 01:00"},
      {"Berlin spring hourly", "Europe/Berlin", hourly(1, 15), "2026-03-29 01:40", "2026-03-29 01:45",
       "2026-03-29 03:15", "2026-03-29 01:15"},
      {"New York spring daily", "America/New_York", daily(11), "2026-03-07 11:00", "2026-03-07 12:00",
       "2026-03-08 11:00", "2026-03-08 15:00"},
      {"New York spring hourly", "America/New_York", hourly(2, 0), "2026-03-08 01:20", "2026-03-08 01:30",
       "2026-03-08 04:00", "2026-03-08 08:00"},
      // Autumn: the day is 25 hours long.
      {"Berlin autumn daily", "Europe/Berlin", daily(11), "2026-10-24 11:00", "2026-10-24 12:00", "2026-10-25 11:00",
       "2026-10-25 10:00"},
      {"Berlin autumn hourly through the repeated hour", "Europe/Berlin", hourly(1, 15), "2026-10-25 01:40",
       "2026-10-25 01:45", "2026-10-25 02:15", "2026-10-25 00:15"},
      {"New York autumn daily", "America/New_York", daily(11), "2026-10-31 11:00", "2026-10-31 12:00",
       "2026-11-01 11:00", "2026-11-01 16:00"},
      {"New York autumn hourly", "America/New_York", hourly(1, 15), "2026-11-01 00:40", "2026-11-01 00:45",
       "2026-11-01 01:15", "2026-11-01 05:15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedTimeZone zone(c.zone);
    const Date next =
        NextBackupTimeCalculator::nextBackupDateWithLastBackupStartDate(local(c.lastStartLocal), c.schedule, local(c.nowLocal));
    EXPECT_EQ(next, utc(c.expectedUTC)) << test::localText(next);
    EXPECT_EQ(next, local(c.expectedLocal)) << test::localText(next);
  }
}

TEST(NextBackupTimeCalculatorTest, DueNowNeverAndTheTwentyFourHourRule) {
  test::ScopedTimeZone zone("Europe/Berlin");
  const Date now = local("2026-06-10 10:30");
  // Daily: a last start 24 hours ago or more is due at once, also across the autumn change.
  EXPECT_EQ(NextBackupTimeCalculator::nextBackupDateWithLastBackupStartDate(local("2026-06-09 10:30"), daily(11), now),
            kDistantPast);
  EXPECT_EQ(NextBackupTimeCalculator::nextBackupDateWithLastBackupStartDate(local("2026-10-24 11:00"), daily(11),
                                                                            local("2026-10-25 10:30")),
            kDistantPast);
  // Never backed up: hourly and daily are due now, manual never.
  EXPECT_LE(NextBackupTimeCalculator::nextBackupDateWithLastBackupStartDate(kDistantPast, hourly(1, 0), now), now);
  EXPECT_LE(NextBackupTimeCalculator::nextBackupDateWithLastBackupStartDate(kDistantPast, daily(11), now), now);
  EXPECT_EQ(NextBackupTimeCalculator::nextBackupDateWithLastBackupStartDate(
                kDistantPast, TargetSchedule(TargetSchedule::kManual, 0, 0, 0, 24, false, 0, 0), now),
            kDistantFuture);
}

}  // namespace
}  // namespace vog
