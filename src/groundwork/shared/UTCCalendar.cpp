/*
 * Converts between milliseconds since 1970 and UTC calendar fields with integer arithmetic alone,
 * applying the Gregorian leap rules to every year. Both directions count days in 400-year eras
 * whose years begin in March.
 */
#include "groundwork/shared/UTCCalendar.h"

#include <fmt/format.h>

namespace vog {

namespace {

// Rounds down where C++ division rounds toward zero: -1 ms divided by a day's length gives day -1,
// so the moment before 1970 falls on 31 December 1969.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

// Howard Hinnant's days_from_civil.
std::int64_t UTCCalendar::daysFromCivil(std::int64_t y, int m, int d) {
  // January and February count to the year before, which puts the leap day at the year's end.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years; 719468 is the distance from 0000-03-01 to
  // 1970-01-01.
  return era * 146097 + doe - 719468;
}

UTCDateFields UTCCalendar::fieldsFromDate(Date date) {
  const std::int64_t ms = date.millisSince1970();
  const std::int64_t days = floorDiv(ms, 86'400'000);
  // The remainder directly: days * 86,400,000 overflows near the ends of the range.
  std::int64_t msOfDay = ms % 86'400'000;
  if (msOfDay < 0) msOfDay += 86'400'000;

  UTCDateFields f;
  // Howard Hinnant's civil_from_days.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The corrections take out leap days so that the last day of an era, 146096, gives 145999 / 365
  // = 399 and not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  f.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts from March as 0, so 9 is December and 10 is January.
  f.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  f.year = yoe + era * 400 + (f.month <= 2 ? 1 : 0);

  f.hour = static_cast<int>(msOfDay / 3'600'000);
  msOfDay %= 3'600'000;
  f.minute = static_cast<int>(msOfDay / 60'000);
  msOfDay %= 60'000;
  f.second = static_cast<int>(msOfDay / 1000);
  f.millisecond = static_cast<int>(msOfDay % 1000);
  return f;
}

Date UTCCalendar::dateFromFields(const UTCDateFields& f) {
  const std::int64_t monthIndex = static_cast<std::int64_t>(f.month) - 1;
  // Months outside 1 to 12 carry into the year: 13 becomes January of the next, 0 December of the
  // previous.
  const std::int64_t year = f.year + floorDiv(monthIndex, 12);
  const int month = static_cast<int>(monthIndex - floorDiv(monthIndex, 12) * 12) + 1;
  // Counting from the first of the month lets days carry too: 32 January becomes 1 February.
  const std::int64_t days = daysFromCivil(year, month, 1) + (f.day - 1);
  const std::int64_t seconds = days * 86'400 + std::int64_t{f.hour} * 3600 + std::int64_t{f.minute} * 60 + f.second;
  return Date::fromMillis(seconds * 1000 + f.millisecond);
}

std::string UTCCalendar::descriptionOfDate(Date date) {
  const UTCDateFields f = fieldsFromDate(date);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} +0000", f.year, f.month, f.day, f.hour, f.minute,
                     f.second);
}

}  // namespace vog
