/*
 * Checks the binary form of property lists from both directions: bytes produced by the writer,
 * documents read back by the reader, and documents built by hand or by a Python script. Fixed
 * bytes pin the layout, so writer and reader cannot drift together unnoticed, and the script
 * confirms the reader without using the writer. The remaining tests feed damaged or extremely
 * nested data, which must come back as an error and never as a partly filled dictionary.
 */
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groundwork/plist/ArrayNode.h"
#include "groundwork/plist/BinaryPListReader.h"
#include "groundwork/plist/BinaryPListWriter.h"
#include "groundwork/plist/DictNode.h"
#include "groundwork/plist/StringNode.h"
#include "groundwork/shared/StringExtra.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

std::string hexOf(const DictNode& d) {
  Bytes out;
  // The writer fills the buffer it was given by reference, so out holds the document once write
  // returns.
  BinaryPListWriter(out).write(d);
  return StringExtra::hexStringWithData(out);
}

TEST(BinaryPListTest, GoldenBytes) {
  DictNode empty;
  EXPECT_EQ(hexOf(empty), "00000000");

  DictNode one;
  one.putLongLong(1, "a");
  // In order: one entry, a byte saying the key is present, its length 1 in eight bytes, 61 for
  // "a", type 1 for an integer, and the value 1 in eight bytes. Numbers are big-endian, and an
  // empty dictionary is just its count of zero.
  EXPECT_EQ(hexOf(one), "00000001" "01" "0000000000000001" "61" "00000001" "0000000000000001");
}

TEST(BinaryPListTest, RoundTripKeepsOrderNilStringsAndSixDecimals) {
  DictNode d;
  d.putString("zeta", "z");
  d.putString(std::nullopt, "nil");
  // Reals are stored as text with six decimals, so 0.1234567 comes back as 0.123457, and the check
  // below expects the rounded value.
  d.putDouble(0.1234567, "real");
  d.putBoolean(true, "flag");
  auto array = std::make_unique<ArrayNode>();
  array->add(std::make_unique<StringNode>("x"));
  auto inner = std::make_unique<DictNode>();
  inner->putInt(-5, "neg");
  array->add(std::move(inner));
  d.put(std::move(array), "list");

  Bytes data;
  BinaryPListWriter(data).write(d);
  auto back = BinaryPListReader::dictNodeWithBinaryData(data);
  ASSERT_TRUE(back) << back.error().description();
  // Keys keep the order of insertion; sorted, "flag" would come first.
  EXPECT_EQ(back->orderedKeySet(), (std::vector<std::string>{"z", "nil", "real", "flag", "list"}));
  // A nil string is still an entry: the key is there, while its value is absent.
  EXPECT_TRUE(back->containsKey("nil"));
  EXPECT_FALSE(back->stringValueForKey("nil").has_value());
  EXPECT_DOUBLE_EQ(back->doubleValueForKey("real"), 0.123457);
  EXPECT_EQ(back->arrayNodeForKey("list")->dictNodeAtIndex(1)->longlongValueForKey("neg"), -5);
}

// An independent writer: python3 struct, from the documented layout.
TEST(BinaryPListTest, ReadsWhatPythonStructWrites) {
  test::ScratchDir dir;
  const auto path = dir / "doc.bin";
  // The '>' in each format means big-endian without padding. The array is type 16 with two
  // elements: a boolean, type 4, whose byte is 2, and a string, type 2, whose presence byte 0
  // makes it nil.
  const std::string script = R"PY(
import struct, sys
def s(t):
    b = t.encode(); return b'\x01' + struct.pack('>Q', len(b)) + b
out = struct.pack('>I', 3)
out += s('n') + struct.pack('>iq', 1, -2)
out += s('r') + struct.pack('>i', 8) + s('0.100000')
out += s('a') + struct.pack('>iI', 16, 2) + struct.pack('>i', 4) + b'\x02' + struct.pack('>i', 2) + b'\x00'
open(sys.argv[1], 'wb').write(out)
)PY";
  std::ofstream(dir / "w.py") << script;
  int status = -1;
  test::runCommand(
      "/usr/bin/python3 " + test::shellQuoted((dir / "w.py").string()) + " " + test::shellQuoted(path.string()),
      &status);
  ASSERT_EQ(status, 0);
  auto d = BinaryPListReader::dictNodeWithContentsOfBinaryFile(path.string());
  ASSERT_TRUE(d) << d.error().description();
  EXPECT_EQ(d->longlongValueForKey("n"), -2);
  EXPECT_DOUBLE_EQ(d->doubleValueForKey("r"), 0.1);
  const ArrayNode* a = d->arrayNodeForKey("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ(a->objectAtIndex(0).type(), PLN_BOOLEAN) << "a byte of 2 reads as YES";
  EXPECT_FALSE(a->stringNodeAtIndex(1)->stringValue().has_value());
}

TEST(BinaryPListTest, BadInputFailsWhole) {
  struct Case {
    std::string name;
    std::string hex;
    std::int64_t code;
  };
  // Code -1 marks data that is complete but not allowed, and -4 data that ends too soon: the
  // truncated value has two of its eight bytes, and the last case announces two entries but holds
  // one.
  const std::vector<Case> cases = {
      {"type code 3", "00000001" "01" "0000000000000001" "61" "00000003", -1},
      {"absent key", "00000001" "00" "00000001" "0000000000000001", -1},
      {"truncated value", "00000001" "01" "0000000000000001" "61" "00000001" "0000", -4},
      {"count beyond data", "00000002" "01" "0000000000000001" "61" "00000001" "0000000000000001", -4},
  };
  for (const auto& c : cases) {
    auto data = StringExtra::hexStringToData(c.hex);
    VOG_ASSERT_OK(data);
    auto d = BinaryPListReader::dictNodeWithBinaryData(*data);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error().code(), c.code) << c.name << ": " << d.error().description();
  }
  auto bad = StringExtra::hexStringToData("00000001" "01" "0000000000000001" "61" "00000003");
  EXPECT_EQ(BinaryPListReader::dictNodeWithBinaryData(*bad).error().description(), "invalid node type");
}

TEST(BinaryPListTest, DeepNestingFailsInsteadOfOverflowing) {
  Bytes data;
  for (int i = 0; i < 10000; ++i) {
    // Each 18-byte entry is a dictionary with the single key "k" whose value is again a
    // dictionary, namely the next entry. Ten thousand of them make 180,000 bytes, and a reader
    // that recursed without a limit could exhaust the stack before it reached the end.
    const std::uint8_t entry[] = {0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 'k', 0, 0, 0, 32};
    data.insert(data.end(), std::begin(entry), std::end(entry));
  }
  auto d = BinaryPListReader::dictNodeWithBinaryData(data);
  ASSERT_FALSE(d);
}

}  // namespace
}  // namespace vog
