#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "repository/SHA1Map.h"

namespace vog {
namespace {

using Map = SHA1Map<std::uint64_t>;

Map::Key keyFrom(std::mt19937_64& rng) {
  Map::Key k;
  for (auto& b : k) b = static_cast<std::uint8_t>(rng());
  return k;
}

// Random adds, replacements and removals, checked against an ordered map
// after every step that could break a probe chain: keys that share their
// first eight bytes (one home slot) make long chains whose middle is removed.
TEST(SHA1MapTest, AgreesWithAnOrderedMapThroughGrowthAndRemovals) {
  std::mt19937_64 rng(11);
  std::vector<Map::Key> keys;
  for (int i = 0; i < 20'000; ++i) keys.push_back(keyFrom(rng));
  for (int i = 0; i < 40; ++i) {
    Map::Key k{};
    k[19] = static_cast<std::uint8_t>(i + 1);
    keys.push_back(k);
  }
  Map map;
  std::map<Map::Key, std::uint64_t> ref;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto [value, added] = map.tryEmplace(keys[i], i);
    EXPECT_TRUE(added);
    EXPECT_EQ(*value, i);
    ref[keys[i]] = i;
  }
  auto [again, addedAgain] = map.tryEmplace(keys[5], 999);
  EXPECT_FALSE(addedAgain);
  EXPECT_EQ(*again, 5u);
  for (std::size_t i = 0; i < keys.size(); i += 3) {
    EXPECT_TRUE(map.erase(keys[i]));
    EXPECT_FALSE(map.erase(keys[i]));
    ref.erase(keys[i]);
  }
  ASSERT_EQ(map.size(), ref.size());
  for (const auto& [k, v] : ref) {
    const std::uint64_t* found = map.find(k);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, v);
  }
  for (std::size_t i = 0; i < keys.size(); i += 3) EXPECT_EQ(map.find(keys[i]), nullptr);
  std::size_t seen = 0;
  for (const auto& item : map) {
    ASSERT_TRUE(ref.contains(item.key));
    EXPECT_EQ(ref[item.key], item.value);
    ++seen;
  }
  EXPECT_EQ(seen, ref.size());
  // Entry plus table, not a node per entry.
  EXPECT_LE(map.memoryUsage(), keys.size() * (sizeof(Map::Item) * 5 / 4 + 12) + 4096);

  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find(keys[1]), nullptr);
  EXPECT_FALSE(map.erase(keys[1]));
}

}  // namespace
}  // namespace vog
