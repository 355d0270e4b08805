// Readable sizes and remaining times, including every boundary of the tables.
#include <clocale>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groundwork/shared/ByteSize.h"
#include "groundwork/shared/Time.h"

namespace vog {
namespace {

// The limits belong to the smaller unit: 1'000'000 is still "1000.0 KB" and 1'000'001 is "1 MB".
// KB and GB are rounded to one and three decimals, while MB is cut off, so 1'500'000 gives "1 MB".
TEST(ReadableValuesTest, ByteSizeTable) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {1000, "1000 bytes"},
      {1001, "1.0 KB"},
      {1550, "1.6 KB"},
      {999'999, "1000.0 KB"},
      {1'000'000, "1000.0 KB"},
      {1'000'001, "1 MB"},
      {1'500'000, "1 MB"},
      {999'999'999, "999 MB"},
      {1'000'000'000, "1000 MB"},
      {1'000'000'001, "1.000 GB"},
      {1'234'567'890'123, "1234.568 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073.710 GB"},
  };
  // A locale with a decimal comma must not change the texts.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  for (const auto& [n, text] : cases) EXPECT_EQ(ByteSize::descriptionForSize(n), text) << n;
  // The locale is process-wide, so it is put back for the tests that follow.
  std::setlocale(LC_NUMERIC, "C");
}

// The texts fit a count of x + 1 seconds, cut to whole units up to hours. So 3598 is 3599 / 60,
// "59 minutes", and 89'999 is 90'000 / 86'400, "1.0 days". Infinity is capped at the largest
// 64-bit integer, which gives the huge number of days.
TEST(ReadableValuesTest, TimeRemainingTable) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "About 1 second"},
      {0.5, "About 1 second"},
      {1.0, "About 2 seconds"},
      {28.9, "About 29 seconds"},
      {29.0, "Less than a minute"},
      {45, "Less than a minute"},
      {58.99, "Less than a minute"},
      {59, "About 1 minute"},
      {119, "About 2 minutes"},
      {3598, "About 59 minutes"},
      {3599, "About 1 hour"},
      {7200, "About 2 hours"},
      {89'998, "About 24 hours"},
      {89'999, "About 1.0 days"},
      {129'600, "About 1.5 days"},
      {864'000, "About 10.0 days"},
      {-5, "About -4 second"},  // below 1: no plural, as the table says
      {std::numeric_limits<double>::infinity(), "About 106751991167300.6 days"},
  };
  for (const auto& [x, text] : cases) EXPECT_EQ(Time::descriptionForTimeRemaining(x), text) << x;
  // NaN reads the same as zero seconds left.
  EXPECT_EQ(Time::descriptionForTimeRemaining(std::numeric_limits<double>::quiet_NaN()), "About 1 second");
}

}  // namespace
}  // namespace vog
