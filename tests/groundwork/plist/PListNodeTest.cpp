/*
 * Builds small property list trees in memory and checks the rules that the node classes keep.
 * Dictionaries hold their values beside an ordered key list, so the tests look at key order as
 * well as content, and containers own their children through unique pointers, which is why copies
 * must be deep. Typed getters answer with a zero, false or null result when a key is absent or
 * holds another kind, while null nodes and bad array indexes throw. Numbers parsed from text
 * return a result that holds either a node or an error carrying the offending text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "groundwork/plist/ArrayNode.h"
#include "groundwork/plist/BooleanNode.h"
#include "groundwork/plist/DictNode.h"
#include "groundwork/plist/IntegerNode.h"
#include "groundwork/plist/RealNode.h"
#include "groundwork/plist/StringNode.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

std::vector<std::string> keys(const DictNode& d) { return d.orderedKeySet(); }

TEST(DictNodeTest, KeyOrderFollowsPutsAndRemovals) {
  DictNode d;
  d.putInt(1, "a");
  d.putInt(2, "b");
  d.putInt(3, "c");
  d.putInt(1, "a");  // an equal value still moves the key to the end
  EXPECT_EQ(keys(d), (std::vector<std::string>{"b", "c", "a"}));
  d.removeKey("b");
  EXPECT_EQ(keys(d), (std::vector<std::string>{"c", "a"}));
  // Removing an absent key does nothing and leaves the order of the others alone.
  d.removeKey("missing");
  EXPECT_EQ(keys(d), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(d.size(), 2);
  // The key list and the map are two containers for the same entries, so both sizes are checked
  // after the changes.
  EXPECT_EQ(d.dict().size(), 2u);
  d.removeAllObjects();
  EXPECT_EQ(d.size(), 0);
  EXPECT_TRUE(d.dict().empty());
}

TEST(DictNodeTest, EqualityComparesKeyOrderAndCopiesAreDeep) {
  DictNode ab, ba;
  ab.putInt(1, "a");
  ab.putInt(2, "b");
  ba.putInt(2, "b");
  ba.putInt(1, "a");
  // Both hold a=1 and b=2 but were filled in opposite order, so they count as different.
  EXPECT_FALSE(ab.isEqualToDictNode(ba));
  EXPECT_FALSE(ab.isEqual(ba));
  EXPECT_EQ(ab, DictNode(ab));
  EXPECT_EQ(ba, DictNode(ba));
  EXPECT_EQ(ab.hash(), DictNode(ab).hash());

  DictNode outer;
  outer.put(std::make_unique<DictNode>(ab), "inner");
  auto arr = std::make_unique<ArrayNode>();
  arr->add(std::make_unique<DictNode>(ba));
  outer.put(std::move(arr), "list");
  std::unique_ptr<PListNode> copied = outer.copy();
  auto& copy = static_cast<DictNode&>(*copied);
  ASSERT_TRUE(copy.isEqual(outer));
  // These edits reach into a dictionary one level down and another inside an array. If copying
  // shared any child, the change would show up in outer as well.
  copy.dictNodeForKey("inner")->putString("x", "new");
  copy.arrayNodeForKey("list")->dictNodeAtIndex(0)->removeKey("a");
  EXPECT_FALSE(copy.isEqual(outer));
  EXPECT_FALSE(outer.dictNodeForKey("inner")->containsKey("new"));
  EXPECT_TRUE(outer.arrayNodeForKey("list")->dictNodeAtIndex(0)->containsKey("a"));

  // Different classes never compare equal, even with the "same" value.
  EXPECT_FALSE(IntegerNode(1).isEqual(RealNode(1.0)));
  // A string node without a value is distinct from one holding the empty string.
  EXPECT_FALSE(StringNode().isEqual(StringNode("")));
  EXPECT_TRUE(StringNode().isEqual(StringNode()));
}

TEST(DictNodeTest, MissingAndMistypedKeysReadAsZero) {
  DictNode d;
  d.putString("text", "s");
  // A nil string is still stored: the key exists below, yet its value reads as nullopt, just as a
  // missing key's integer getter reads as nullptr.
  d.putString(std::nullopt, "nil");
  EXPECT_EQ(d.nodeTypeForKey("missing"), 0);
  EXPECT_EQ(d.nodeTypeForKey("s"), PLN_STRING);
  EXPECT_EQ(d.integerNodeForKey("missing"), nullptr);
  EXPECT_EQ(d.longlongValueForKey("missing"), 0);
  EXPECT_EQ(d.integerNodeForKey("s"), nullptr);  // wrong kind: nullptr, no crash
  EXPECT_EQ(d.dictNodeForKey("s"), nullptr);
  EXPECT_FALSE(d.booleanValueForKey("s"));
  EXPECT_EQ(d.doubleValueForKey("s"), 0.0);
  EXPECT_EQ(d.stringValueForKey("s"), "text");
  EXPECT_TRUE(d.containsKey("nil"));
  EXPECT_EQ(d.stringValueForKey("nil"), std::nullopt);
  EXPECT_THROW(d.put(nullptr, "k"), std::logic_error);
}

TEST(DictNodeTest, IntegerWidths) {
  DictNode d;
  d.putLongLong((std::int64_t{1} << 32) + 5, "big");
  d.putInt(-1, "minus");
  // The value is 4294967301, and its low 32 bits are 5, so narrowing drops the high half instead
  // of clamping.
  EXPECT_EQ(d.integerNodeForKey("big")->intValue(), 5);
  EXPECT_EQ(d.integerNodeForKey("minus")->longlongValue(), -1);
  EXPECT_EQ(d.intValueForKey("minus"), -1);
}

TEST(DictNodeTest, AdoptedContainersMustMatch) {
  DictNode::Map m;
  m.emplace("a", std::make_unique<IntegerNode>(1));
  // The key list names b, which the map lacks, so the constructor refuses the pair.
  EXPECT_THROW(DictNode(std::move(m), {"a", "b"}), std::logic_error);
  DictNode::Map m2;
  m2.emplace("a", std::make_unique<IntegerNode>(1));
  DictNode ok(std::move(m2), {"a"});
  EXPECT_EQ(ok.longlongValueForKey("a"), 1);
}

TEST(ArrayNodeTest, ElementsAndBounds) {
  ArrayNode a;
  // An empty array has no element to ask and reports the string type.
  EXPECT_EQ(a.arrayElementsType(), PLN_STRING);
  a.add(std::make_unique<IntegerNode>(1));
  // Index 0 inserts in front, which pushes the integer to index 1.
  a.add(std::make_unique<StringNode>("zero"), 0);
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a.arrayElementsType(), PLN_STRING);
  EXPECT_EQ(a.integerNodeAtIndex(1)->longlongValue(), 1);
  // A wrong kind at a valid index gives nullptr, while an index outside the array throws.
  EXPECT_EQ(a.integerNodeAtIndex(0), nullptr);
  EXPECT_THROW(a.objectAtIndex(2), std::out_of_range);
  EXPECT_THROW(a.objectAtIndex(-1), std::out_of_range);
  EXPECT_THROW(a.add(nullptr), std::logic_error);

  ArrayNode b(a);
  EXPECT_TRUE(b.isEqualToArrayNode(a));
  b.add(std::make_unique<BooleanNode>(true));
  EXPECT_FALSE(b.isEqualToArrayNode(a));
  EXPECT_EQ(a.size(), 2u);
}

TEST(NumberTextTest, IntegerFromText) {
  struct Case {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {" 42abc", 42},
      {"\n\t-17", -17},
      {"+7", 7},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"99999999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"-99999999999999999999999", std::numeric_limits<std::int64_t>::min()},
      {"12.9", 12},
  };
  // Leading whitespace and one sign are accepted, digits are read up to the first other character,
  // and values beyond 64 bits clamp to the nearest limit.
  for (const auto& c : cases) {
    auto n = IntegerNode::createWithString(c.text);
    VOG_ASSERT_OK(n) << c.text;
    EXPECT_EQ(n->longlongValue(), c.value) << c.text;
  }
  // A digit must follow the optional sign directly, so a space or a second sign after it is an
  // error, as is text with no leading number.
  for (const char* bad : {"abc", "", " ", "- 5", "+-5", "x42"}) {
    auto n = IntegerNode::createWithString(bad);
    ASSERT_FALSE(n.has_value()) << bad;
    EXPECT_TRUE(n.error().isErrorWithDomain("PListErrorDomain", -1));
    EXPECT_EQ(n.error().description(), std::string("string does not contain a long long: ") + bad);
  }
}

TEST(NumberTextTest, RealFromText) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"1.5", 1.5},     {" -0.25x", -0.25}, {"+2e3", 2000.0}, {".5", 0.5},
      {"7", 7.0},       {"1.234568", 1.234568}, {"1e-400", 0.0},
  };
  // Exact comparison works because the expected literals convert to the same doubles. 1e-400 is
  // too small for a double and becomes 0 without an error.
  for (const auto& c : cases) {
    auto n = RealNode::createWithString(c.text);
    VOG_ASSERT_OK(n) << c.text;
    EXPECT_EQ(n->doubleValue(), c.value) << c.text;
  }
  // Overflow gives infinity, unlike integers, which clamp.
  EXPECT_TRUE(std::isinf(RealNode::createWithString("1e400")->doubleValue()));
  EXPECT_TRUE(std::isinf(RealNode::createWithString("-inf")->doubleValue()));
  for (const char* bad : {"abc", "", "-", "e5", "+-1"}) {
    auto n = RealNode::createWithString(bad);
    ASSERT_FALSE(n.has_value()) << bad;
    EXPECT_EQ(n.error().description(), std::string("string does not contain a double: ") + bad);
  }
}

TEST(NodeDescriptionTest, Texts) {
  EXPECT_EQ(IntegerNode(-3).description(), "<IntegerNode -3>");
  EXPECT_EQ(RealNode(0.5).description(), "<RealNode 0.500000>");
  EXPECT_EQ(BooleanNode(true).description(), "<BooleanNode YES>");
  EXPECT_EQ(StringNode("x").description(), "<StringNode \"x\">");
  EXPECT_EQ(BooleanNode(false).hash(), 1268u);
}

}  // namespace
}  // namespace vog
