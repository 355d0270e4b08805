/*
 * Checks that a NodeList behaves as a map sorted by name, although additions may wait unsorted
 * until a read settles them. The tests fill lists through insert_or_assign or emplace, then
 * compare names and data sizes in iteration order. Reads placed between additions matter, since
 * they decide whether a later addition meets settled or pending entries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "repository/MutableNode.h"
#include "repository/NodeList.h"

namespace vog {
namespace {

// The key is the same for every node, so only the size tells one from another in these tests.
Node nodeOfSize(std::uint64_t size) {
  BlobKey::SHA1Bytes sha{};
  sha[0] = 1;
  return MutableNode(BlobKey(StorageType::S3, std::nullopt, 0, std::nullopt, sha, true, false), false, size);
}

std::vector<std::pair<std::string, std::uint64_t>> contents(const NodeList& list) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& [name, node] : list) out.emplace_back(name, node.uncompressedDataSize());
  return out;
}

// Children added in any order read back in byte order of their names, the
// last of equal names winning, whether they arrived in order or not.
TEST(NodeListTest, ReadsBackInNameOrderWithTheLastOfEqualNames) {
  // The last name starts with byte 0xc3, which sorts after the ASCII letters only if bytes compare
  // as unsigned.
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {{"a", 4}, {"b", 2}, {"c", 3}, {"\xc3\xa9", 5}};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::uint64_t>> adds;
  } cases[] = {
      {"in order", {{"a", 4}, {"b", 2}, {"c", 3}, {"\xc3\xa9", 5}}},
      {"reversed, with a replacement", {{"\xc3\xa9", 5}, {"c", 3}, {"b", 9}, {"a", 4}, {"b", 2}}},
      {"replacement after settling", {{"c", 3}, {"a", 1}, {"b", 2}, {"\xc3\xa9", 5}}},
  };
  for (const Case& c : cases) {
    NodeList list;
    for (const auto& [name, size] : c.adds) list.insert_or_assign(name, nodeOfSize(size));
    // Picked by the case's label, so both strings must stay equal. The contains call is a read and
    // settles the list with "a" at 1; the next line must then replace a settled entry to reach 4.
    if (std::string(c.what) == "replacement after settling") {
      ASSERT_TRUE(list.contains("a"));
      list.insert_or_assign("a", nodeOfSize(4));
    }
    EXPECT_EQ(contents(list), expected) << c.what;
    EXPECT_EQ(list.size(), expected.size()) << c.what;
    ASSERT_NE(list.find("c"), list.end()) << c.what;
    EXPECT_EQ(list.find("c")->second.uncompressedDataSize(), 3u) << c.what;
    // "d" would sort between "c" and the last name, so the search meets a neighbour and must still
    // answer end.
    EXPECT_EQ(list.find("d"), list.end()) << c.what;
  }
}

TEST(NodeListTest, CopiesEqualityEmplaceAndErase) {
  NodeList list;
  list.insert_or_assign("z", nodeOfSize(1));
  list.insert_or_assign("m", nodeOfSize(2));  // pending until the next read
  const NodeList copy = list;                 // copies settle
  EXPECT_EQ(contents(copy), (std::vector<std::pair<std::string, std::uint64_t>>{{"m", 2}, {"z", 1}}));
  EXPECT_EQ(copy, list);

  list.emplace("m", nodeOfSize(7));  // kept: "m" is there
  EXPECT_EQ(list.find("m")->second.uncompressedDataSize(), 2u);
  list.emplace("a", nodeOfSize(3));
  EXPECT_NE(copy, list);
  EXPECT_TRUE(list.erase("a"));
  // The second erase finds nothing and says so, leaving the list equal to the copy again.
  EXPECT_FALSE(list.erase("a"));
  EXPECT_EQ(copy, list);
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
}

}  // namespace
}  // namespace vog
