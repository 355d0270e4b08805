#include "groundwork/http/RFC2616DateFormatter.h"

#include <ctime>

#include <fmt/format.h>

namespace vog {

RFC2616DateFormatter& RFC2616DateFormatter::sharedRFC2616DateFormatter() {
  static RFC2616DateFormatter* formatter = new RFC2616DateFormatter;
  return *formatter;
}

std::string RFC2616DateFormatter::rfc2616StringFromDate(Date date) const {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t ms = date.millisSince1970();
  std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace vog
