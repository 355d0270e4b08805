// Fixed UTC date texts and listing-date parsing, checked against python3's
// datetime and under foreign time zones and locales.
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groundwork/shared/ISO8601Date.h"
#include "groundwork/shared/RFC822.h"
#include "groundwork/shared/UTCCalendar.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

// 2015-01-02 03:04:05 UTC
constexpr std::int64_t kInstant = 1420167845;

TEST(ISO8601DateTest, BasicFormsIgnoreTheMachineTimeZoneAndLocale) {
  const char* oldTZ = std::getenv("TZ");
  // The text is copied because the setenv calls below may invalidate the pointer from getenv.
  // After that, oldTZ only tells whether the variable was set at all.
  const std::string saved = oldTZ ? oldTZ : "";
  // The zones lie on both sides of UTC, some with offsets that are not whole hours. In St. John's
  // the instant falls at 23:34:05 on 1 January, so a formatter using local time would print
  // 20150101.
  for (const char* tz : {"UTC", "Pacific/Kiritimati", "America/St_Johns", "Asia/Kathmandu"}) {
    setenv("TZ", tz, 1);
    tzset();
    std::setlocale(LC_ALL, "C.UTF-8");
    auto& f = ISO8601Date::sharedISO8601Date();
    EXPECT_EQ(f.basicDateTimeStringFromDate(Date::fromSeconds(kInstant)), "20150102T030405Z") << tz;
    EXPECT_EQ(f.basicDateStringFromDate(Date::fromSeconds(kInstant)), "20150102") << tz;
    auto parsed = f.dateFromString("2015-01-02T03:04:05.678Z");
    VOG_ASSERT_OK(parsed);
    // The fraction .678 is dropped, so the result is the whole second in milliseconds.
    EXPECT_EQ(parsed->millisSince1970(), kInstant * 1000) << tz;
  }
  if (oldTZ) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_EQ(&ISO8601Date::sharedISO8601Date(), &ISO8601Date::sharedISO8601Date());
}

TEST(ISO8601DateTest, FormattingMatchesPythonAcrossTheCalendar) {
  // Leap days, century years, year ends, the epoch, before the epoch, far future.
  std::vector<std::int64_t> millis = {0, -1, -86'400'000, 951'782'400'000, 951'868'799'999, 4'107'542'399'000,
                                      -2'208'988'800'000, 253'402'300'799'000, 1'709'164'800'500};
  // The step is a little under four years and not a round number, so month, day and time of day
  // vary from sample to sample. The added 999 ms puts each one just below the next second, where
  // rounding up would show.
  for (std::int64_t s = -5'000'000'000; s < 30'000'000'000; s += 123'456'789) millis.push_back(s * 1000 + 999);
  test::ScratchDir dir;
  {
    // The inner scope closes the stream, so the whole file is on disk before python3 opens it.
    std::ofstream out(dir / "in.txt");
    for (auto m : millis) out << m << "\n";
  }
  int status = -1;
  const std::string py = test::runCommand(
      "/usr/bin/python3 -c 'import sys,datetime\n"
      "e=datetime.datetime(1970,1,1,tzinfo=datetime.timezone.utc)\n"
      "for l in open(sys.argv[1]):\n"
      "  d=e+datetime.timedelta(milliseconds=int(l))\n"
      "  print(d.strftime(\"%Y%m%dT%H%M%SZ\"), d.strftime(\"%Y%m%d\"), d.strftime(\"%Y-%m-%dT%H:%M:%S.%fZ\"))' " +
          test::shellQuoted((dir / "in.txt").string()),
      &status);
  ASSERT_EQ(status, 0);
  std::istringstream lines(py);
  auto& f = ISO8601Date::sharedISO8601Date();
  for (auto m : millis) {
    std::string dateTime, date, extended;
    // None of the three texts on a line contains a space, so >> takes them one by one, in the
    // order of millis. Output that ends early fails here.
    ASSERT_TRUE(lines >> dateTime >> date >> extended);
    const Date d = Date::fromMillis(m);
    EXPECT_EQ(f.basicDateTimeStringFromDate(d), dateTime) << m;
    EXPECT_EQ(f.basicDateStringFromDate(d), date) << m;
    // Parsing drops the fraction: whole seconds, rounded toward the past.
    auto parsed = f.dateFromString(extended);
    VOG_ASSERT_OK(parsed) << extended;
    // Integer division rounds toward zero, which is wrong before the epoch. For m = -1 the second
    // branch gives -((1 + 999) / 1000) = -1, where -1 / 1000 would give 0.
    const std::int64_t floorSeconds = (m >= 0 ? m / 1000 : -((-m + 999) / 1000));
    EXPECT_EQ(parsed->millisSince1970(), floorSeconds * 1000) << extended;
  }
}

TEST(ISO8601DateTest, ParsingRefusesOtherForms) {
  const std::vector<std::string> bad = {
      "2015-01-02T03:04:05Z",      "2015-01-02T03:04:05.Z",       "2015-01-02 03:04:05.000Z",
      "2015-01-02T03:04:05.000",   "2015-01-02T03:04:05.000Z ",   " 2015-01-02T03:04:05.000Z",
      "15-01-02T03:04:05.000Z",    "2015-1-02T03:04:05.000Z",     "2015-01-02T03:04:05.000+00:00",
      "",                          "Fri, 02 Jan 2015 03:04:05 GMT", "2015-01-02T03:04:05.12a3Z",
  };
  for (const auto& text : bad) {
    auto iso = ISO8601Date::sharedISO8601Date().dateFromString(text);
    ASSERT_FALSE(iso.has_value()) << text;
    EXPECT_TRUE(iso.error().isErrorWithDomain("ISO8601DateErrorDomain", -1));
    EXPECT_EQ(iso.error().description(), "invalid ISO8601 date '" + text + "'");
    // RFC822 gets the same list and has to refuse all of it, including the text in the style of an
    // HTTP date. What it accepts below is the ISO form, where one digit of fraction is enough.
    auto rfc = RFC822::dateFromString(text);
    ASSERT_FALSE(rfc.has_value()) << text;
    EXPECT_TRUE(rfc.error().isErrorWithDomain("S3ServiceErrorDomain", -51003));
    EXPECT_EQ(rfc.error().description(), "invalid RFC822 date '" + text + "'");
  }
  auto ok = RFC822::dateFromString("2015-01-02T03:04:05.1Z");
  VOG_ASSERT_OK(ok);
  EXPECT_EQ(ok->millisSince1970(), kInstant * 1000);
}

TEST(UTCCalendarTest, OutOfRangeFieldsRollOver) {
  // Gives seconds, so that whole days can be added or taken off as 86400.
  auto at = [](std::int64_t y, int mo, int d, int h = 0) {
    UTCDateFields f;
    f.year = y;
    f.month = mo;
    f.day = d;
    f.hour = h;
    return UTCCalendar::dateFromFields(f).millisSince1970() / 1000;
  };
  // Month 13 counts as January of the next year and month 0 as December of the year before; days
  // and hours past the end carry over in the same way.
  EXPECT_EQ(at(2015, 13, 1), at(2016, 1, 1));
  EXPECT_EQ(at(2015, 0, 1), at(2014, 12, 1));
  EXPECT_EQ(at(2015, 1, 32), at(2015, 2, 1));
  EXPECT_EQ(at(2015, 1, 1, 24), at(2015, 1, 2));
  // 2016 is a leap year, so 29 February is a day of its own, one day before 1 March, and does not
  // roll over.
  EXPECT_EQ(at(2016, 2, 29), at(2016, 3, 1) - 86400);
}

}  // namespace
}  // namespace vog
