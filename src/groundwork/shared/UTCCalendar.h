// Conversions between Date and Gregorian calendar fields in UTC, done with
// plain arithmetic so that no locale or time zone of the machine can change a
// result. Stateless; safe on any thread.
#pragma once
#include <cstdint>
#include <string>

#include "groundwork/shared/Date.h"

namespace vog {

struct UTCDateFields {
  std::int64_t year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

class UTCCalendar {
 public:
  // The fields of the instant, milliseconds rounded toward the past.
  static UTCDateFields fieldsFromDate(Date date);
  // The instant of the fields. Out-of-range fields roll over the way a
  // lenient calendar does (month 13 is January of the next year, day 32 of
  // January is February 1, hour 24 is the next day).
  static Date dateFromFields(const UTCDateFields& fields);
  // "yyyy-MM-dd HH:mm:ss +0000", whole seconds: how object descriptions show
  // a date. Any millisecond count, down to the most negative, has one.
  static std::string descriptionOfDate(Date date);
  // Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
  static std::int64_t daysFromCivil(std::int64_t year, int month, int day);
};

}  // namespace vog
