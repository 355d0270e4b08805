// Text helpers: hex, percent escaping (against python3 urllib.parse.quote),
// random identifiers, unique paths and path tidying.
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groundwork/shared/StringExtra.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

TEST(StringExtraTest, HexBothWays) {
  const std::uint8_t bytes[] = {0x00, 0x0A, 0xFF};
  EXPECT_EQ(StringExtra::hexStringWithBytes(bytes, 3), "000aff");
  // Empty input gives an empty string.
  EXPECT_EQ(StringExtra::hexStringWithData({}), "");

  struct Case {
    std::string text;
    std::optional<Bytes> bytes;  // nullopt: fails
  };
  // Digits are read in pairs and an unpaired last character is dropped unchecked, so "abc" gives
  // AB and "0102x" gives 01 02. A bad character inside a pair fails the whole text, as the space
  // does in "00 1".
  const std::vector<Case> cases = {
      {"0aFF", Bytes{0x0A, 0xFF}}, {"abc", Bytes{0xAB}}, {"", Bytes{}}, {"0g", std::nullopt},
      {"a", Bytes{}},             {"zz00", std::nullopt}, {"00 1", std::nullopt}, {"0102x", Bytes{1, 2}},
  };
  for (const auto& c : cases) {
    auto r = StringExtra::hexStringToData(c.text);
    if (c.bytes) {
      VOG_ASSERT_OK(r) << c.text;
      EXPECT_EQ(*r, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_TRUE(r.error().isErrorWithDomain("NSStringExtraErrorDomain", -1));
      // The message quotes the whole input, not just the bad pair.
      EXPECT_EQ(r.error().description(), "invalid hex string " + c.text);
    }
    // The fixed-length form takes exactly the texts that fill it.
    std::uint8_t fixed[2] = {};
    // "0aFF" has four digits for two bytes and is taken. "0102x" also decodes to two bytes above,
    // but its five characters do not fit exactly, so it is refused here.
    const bool fills = c.bytes && c.bytes->size() == 2 && c.text.size() == 4;
    EXPECT_EQ(StringExtra::hexToBytes(c.text, fixed), fills) << c.text;
    if (fills) {
      EXPECT_EQ(Bytes(fixed, fixed + 2), *c.bytes) << c.text;
    }
  }
}

TEST(StringExtraTest, CaseAndSpace) {
  struct Case {
    std::string_view a, b;
    bool equalIgnoringCase;
  };
  // ASCII letters only: UTF-8 bytes and everything else stay as they are.
  for (const Case& c : {Case{"Content-Type", "content-TYPE", true}, Case{"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", false},
                        Case{"abc", "abcd", false}, Case{"[x]", "{X}", false}, Case{"", "", true}}) {
    EXPECT_EQ(StringExtra::equalsIgnoringCase(c.a, c.b), c.equalIgnoringCase) << c.a << " " << c.b;
  }
  // "@" and "[" are the neighbours of A to Z in ASCII, so they catch a range that is off by one.
  EXPECT_EQ(StringExtra::lowerCased("X-Amz-Date \xc3\x89@[Z]"), "x-amz-date \xc3\x89@[z]");
  // Only the ends are trimmed; the double space inside stays.
  EXPECT_EQ(StringExtra::trimmed(" \t value with  inner space\r\n"), "value with  inner space");
  EXPECT_EQ(StringExtra::trimmed(" \r\n\t"), "");
  EXPECT_EQ(StringExtra::trimmed("x"), "x");
}

TEST(StringExtraTest, URLEscapingMatchesPythonQuote) {
  const std::vector<std::string> inputs = {
      "",
      "plain-text_with.tilde~",
      "a b+c&d=e",
      "!*'();:@&=+$,/?%#[]",
      "path/with/slashes/",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "\"<>\\^`{|}",
      "tab\tnewline\ncontrol\x01\x7F",
  };
  test::ScratchDir dir;
  {
    // The inner scope closes the file, so everything is on disk before Python reads it.
    std::ofstream out(dir / "in.txt", std::ios::binary);
    // Written as hex, one input per line, so that inputs with line breaks or control bytes still
    // take one line. The empty input becomes an empty line.
    for (const auto& s : inputs) out << StringExtra::hexStringWithData(bytesFromString(s)) << "\n";
  }
  int status = -1;
  // safe="" makes quote escape "/" as well, which it leaves alone by default.
  const std::string py = test::runCommand(
      "/usr/bin/python3 -c 'import sys,urllib.parse\n"
      "for l in open(sys.argv[1]): print(urllib.parse.quote(bytes.fromhex(l.strip()), safe=\"\"))' " +
          test::shellQuoted((dir / "in.txt").string()),
      &status);
  ASSERT_EQ(status, 0);
  std::vector<std::string> expected;
  std::size_t start = 0;
  // Takes the text before each line break, so the empty line for the empty input is kept and the
  // results line up with inputs by index.
  for (std::size_t nl; (nl = py.find('\n', start)) != std::string::npos; start = nl + 1)
    expected.push_back(py.substr(start, nl - start));
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(StringExtra::stringByEscapingURLCharacters(inputs[i]), expected[i]) << inputs[i];
  }
  EXPECT_EQ(StringExtra::stringByEscapingURLCharacters("a/b c"), "a%2Fb%20c");
}

TEST(StringExtraTest, RandomUUIDsAndCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = StringExtra::stringWithRandomUUID();
    ASSERT_EQ(u.size(), 36u);
    // The hyphens split the 32 hex digits into groups of 8, 4, 4, 4 and 12.
    for (std::size_t p : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[p], '-');
    // Position 14 holds the version, 4 for random UUIDs. Position 19 holds the variant, whose top
    // two bits are 10, leaving 8, 9, A or B.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89AB").find(u[19]), std::string::npos);
    EXPECT_EQ(u.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);

  // 62 letters and digits times 1000, so each is expected about 1000 times.
  const std::string r = StringExtra::stringWithRandomCharacters(62000);
  ASSERT_EQ(r.size(), 62000u);
  std::map<char, int> counts;
  for (char c : r) counts[c]++;
  EXPECT_EQ(counts.size(), 62u);
  for (const auto& [c, n] : counts) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
    EXPECT_GT(n, 700) << c;  // 1000 expected; 10 sigma below would be ~700
    EXPECT_LT(n, 1300) << c;
  }
  EXPECT_EQ(StringExtra::stringWithRandomCharacters(0), "");
}

TEST(StringExtraTest, UniquePathCountsUpPastExistingFiles) {
  test::ScratchDir dir;
  const std::string a = (dir / "a.txt").string();
  // A path that is free comes back unchanged; the numbering starts at 2 for the first collision.
  EXPECT_EQ(StringExtra::stringWithUniquePath(a), a);
  std::ofstream(a) << "x";
  EXPECT_EQ(StringExtra::stringWithUniquePath(a), (dir / "a_2.txt").string());
  std::ofstream(dir / "a_2.txt") << "x";
  EXPECT_EQ(StringExtra::stringWithUniquePath(a), (dir / "a_3.txt").string());
  // No extension; a dangling symbolic link counts as existing.
  const std::string noext = (dir / "folder").string();
  // A check that follows links would call this path free, although the name is taken.
  std::filesystem::create_symlink(dir / "missing", noext);
  EXPECT_EQ(StringExtra::stringWithUniquePath(noext), noext + "_2");
  const std::string dotted = (dir / "x.tar.gz").string();
  std::ofstream(dotted) << "x";
  // The number goes before the last extension only, so "x.tar.gz" becomes "x.tar_2.gz".
  EXPECT_EQ(StringExtra::stringWithUniquePath(dotted), (dir / "x.tar_2.gz").string());
}

TEST(StringExtraTest, CompareByLengthAndPathTidying) {
  // Length decides first, so "zz" sorts before "aaa"; the content matters only between equal
  // lengths.
  EXPECT_EQ(StringExtra::compareByLength("zz", "aaa"), std::strong_ordering::less);
  EXPECT_EQ(StringExtra::compareByLength("ab", "ac"), std::strong_ordering::less);
  EXPECT_EQ(StringExtra::compareByLength("ac", "ab"), std::strong_ordering::greater);
  EXPECT_EQ(StringExtra::compareByLength("ab", "ab"), std::strong_ordering::equal);
  // Length counts characters, not bytes: "é" is one, like "z".
  EXPECT_EQ(StringExtra::compareByLength("\xC3\xA9", "zz"), std::strong_ordering::less);

  const std::vector<std::pair<std::string, std::string>> trailing = {
      {"a/b//", "a/b/"}, {"a/b/", "a/b"}, {"/", "/"}, {"a", "a"}, {"", ""}};
  // One slash is removed per call, so "a/b//" keeps one, and the root stays "/".
  for (const auto& [in, out] : trailing) EXPECT_EQ(StringExtra::stringByDeletingTrailingSlash(in), out) << in;
  // A slash is added to everything but the root, even to a path that already ends in one.
  EXPECT_EQ(StringExtra::slashed("a"), "a/");
  EXPECT_EQ(StringExtra::slashed("/"), "/");
  EXPECT_EQ(StringExtra::slashed("a/"), "a//");

  // Two missing strings are equal, but a missing one does not equal a present one.
  EXPECT_TRUE(StringExtra::stringIsEqualToString(std::nullopt, std::nullopt));
  EXPECT_FALSE(StringExtra::stringIsEqualToString(std::nullopt, "x"));
  EXPECT_FALSE(StringExtra::stringIsEqualToString("x", std::nullopt));
  EXPECT_TRUE(StringExtra::stringIsEqualToString("x", "x"));
}

}  // namespace
}  // namespace vog
