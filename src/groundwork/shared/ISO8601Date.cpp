/*
 * Turns a Date into fixed-width UTC text by splitting it with UTCCalendar, and reads the extended
 * form with a small cursor parser. The parser's helpers share one position that advances only on a
 * match, so a chain of them stops at the first character out of place. The parser reports a
 * mismatch as an empty optional, which dateFromString turns into an error of its own domain.
 */
#include "groundwork/shared/ISO8601Date.h"

#include <fmt/format.h>

#include "groundwork/shared/UTCCalendar.h"

namespace vog {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` ASCII digits at text[pos] and advances pos.
bool readNumber(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  // Checked before a character is read, so a short text fails instead of being read past its end:
  // pos 5 and count 2 in a text of 6 characters give 7 > 6.
  if (pos + count > text.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  // Written once all digits have passed, so a failed call leaves out and pos unchanged.
  out = v;
  pos += count;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

ISO8601Date& ISO8601Date::sharedISO8601Date() {
  // A function-local static is created once under the compiler's own lock.
  static ISO8601Date* shared = new ISO8601Date();
  return *shared;
}

std::string ISO8601Date::basicDateTimeStringFromDate(Date date) const {
  UTCDateFields f = UTCCalendar::fieldsFromDate(date);
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

std::string ISO8601Date::basicDateStringFromDate(Date date) const {
  UTCDateFields f = UTCCalendar::fieldsFromDate(date);
  return fmt::format("{:04d}{:02d}{:02d}", f.year, f.month, f.day);
}

std::optional<Date> ISO8601Date::parseExtendedISO8601(std::string_view text) {
  // ^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d+)Z$
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readNumber(text, pos, 4, year) || !expect(text, pos, '-') || !readNumber(text, pos, 2, month) ||
      !expect(text, pos, '-') || !readNumber(text, pos, 2, day) || !expect(text, pos, 'T') ||
      !readNumber(text, pos, 2, hour) || !expect(text, pos, ':') || !readNumber(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !readNumber(text, pos, 2, second) || !expect(text, pos, '.')) {
    return std::nullopt;
  }
  const std::size_t fractionStart = pos;
  while (pos < text.size() && isDigit(text[pos])) ++pos;
  // At least one fraction digit is required: "03:04:05.Z" fails here, while a fraction of any
  // length passes.
  if (pos == fractionStart) return std::nullopt;
  // Z must be the last character, so a numeric offset or trailing text fails.
  if (!expect(text, pos, 'Z') || pos != text.size()) return std::nullopt;
  UTCDateFields f;
  f.year = year;
  f.month = month;
  f.day = day;
  f.hour = hour;
  f.minute = minute;
  f.second = second;
  return UTCCalendar::dateFromFields(f);
}

Result<Date> ISO8601Date::dateFromString(std::string_view text) const {
  auto d = parseExtendedISO8601(text);
  if (!d) return fail(errorDomain(), -1, fmt::format("invalid ISO8601 date '{}'", text));
  return *d;
}

}  // namespace vog
