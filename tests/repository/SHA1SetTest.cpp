/*
 * Checks a set of 20-byte SHA-1 values at scale and at its edges. One test fills it with seeded
 * random and deliberately colliding values, then probes for members and strangers; the other
 * covers the all-zero value and hex text input.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "repository/SHA1Set.h"

namespace vog {
namespace {

SHA1Set::Value valueFrom(std::mt19937_64& rng) {
  SHA1Set::Value v;
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

TEST(SHA1SetTest, HoldsEveryValueThroughGrowthAndFindsNoOther) {
  std::mt19937_64 rng(42);
  std::vector<SHA1Set::Value> in;
  for (int i = 0; i < 200'000; ++i) in.push_back(valueFrom(rng));
  // Values that share their first eight bytes (the hash) with each other.
  for (int i = 0; i < 50; ++i) {
    SHA1Set::Value v{};
    // Runs from 1 to 50, so these values differ only in their last byte and none is all zeros.
    v[19] = static_cast<std::uint8_t>(i + 1);
    in.push_back(v);
  }
  SHA1Set set;
  for (const auto& v : in) EXPECT_TRUE(set.insert(v));
  for (const auto& v : in) EXPECT_FALSE(set.insert(v));
  EXPECT_EQ(set.size(), in.size());
  for (const auto& v : in) ASSERT_TRUE(set.contains(v));
  // The generator carries on from where the inserts stopped, so these are fresh values; a chance
  // match among 160-bit values is negligible.
  for (int i = 0; i < 200'000; ++i) ASSERT_FALSE(set.contains(valueFrom(rng)));
  // Flat: 20-byte slots, never more than twice the values rounded up.
  EXPECT_LE(set.memoryUsage(), in.size() * 20 * 8 / 3 + 64 * 20);
}

TEST(SHA1SetTest, TheAllZeroValueAndTheTextForm) {
  SHA1Set set;
  const SHA1Set::Value zero{};
  // Asked before the insert: a set that mistook blank storage for a held zero would fail here.
  EXPECT_FALSE(set.contains(zero));
  EXPECT_TRUE(set.insert(zero));
  EXPECT_FALSE(set.insert(zero));
  EXPECT_TRUE(set.contains(zero));
  EXPECT_EQ(set.size(), 1u);

  EXPECT_TRUE(set.insert(std::string_view("0123456789abcdef0123456789abcdef01234567")));
  EXPECT_TRUE(set.contains(std::string_view("0123456789abcdef0123456789abcdef01234567")));
  EXPECT_FALSE(set.contains(std::string_view("0123456789abcdef0123456789abcdef01234568")));
  // Anything but 40 lower-case hex digits is neither held nor found.
  for (std::string_view bad : {"", "0123456789ABCDEF0123456789abcdef01234567", "0123456789abcdef0123456789abcdef0123456",
                               "0123456789abcdef0123456789abcdef012345678", "zz23456789abcdef0123456789abcdef01234567"}) {
    EXPECT_FALSE(set.insert(bad)) << bad;
    EXPECT_FALSE(set.contains(bad)) << bad;
  }
  // The zero value and one text value; the rejected strings added nothing.
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace vog
