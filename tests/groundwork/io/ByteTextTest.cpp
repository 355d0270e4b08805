// The reversible UTF-8 form of byte texts: every stored form is strict UTF-8,
// every byte string comes back, and UTF-8 without the escape range is kept.
#include <random>

#include <gtest/gtest.h>

#include "groundwork/io/ByteText.h"
#include "groundwork/io/UTF8Text.h"

namespace vog {
namespace {

TEST(ByteTextTest, StoredFormsAndTheirBytes) {
  struct Case {
    std::string raw;
    std::string stored;
  } cases[] = {
      {"", ""},
      {"plain/\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", "plain/\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"},  // unchanged
      {"caf\xe9", "caf\xef\x9f\xa9"},                                                   // U+F7E9
      {"\x80", "\xef\x9e\x80"},                                                         // U+F780
      {"\xef\x9e\x80", "\xef\x9f\xaf\xef\x9e\x9e\xef\x9e\x80"},  // U+F780 given as text is escaped byte by byte
      {"\xef\x9f\xbf", "\xef\x9f\xaf\xef\x9e\x9f\xef\x9e\xbf"},  // U+F7FF likewise
      {"\xef\x9e\xbf!", "\xef\x9f\xaf\xef\x9e\x9e\xef\x9e\xbf!"},
      {"\xef\x9d\xbf", "\xef\x9d\xbf"},                          // U+F77F lies outside the range: kept
      {"\xe2\x82", "\xef\x9f\xa2\xef\x9e\x82"},                  // cut sequence
      {"\xed\xa0\x80", "\xef\x9f\xad\xef\x9e\xa0\xef\x9e\x80"},  // surrogate form
      {"\xc0\xaf", "\xef\x9f\x80\xef\x9e\xaf"},                  // overlong
      {"\xf4\x90\x80\x80", "\xef\x9f\xb4\xef\x9e\x90\xef\x9e\x80\xef\x9e\x80"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ByteText::encode(c.raw), c.stored);
    EXPECT_EQ(ByteText::decode(c.stored), c.raw);
  }
  // Raw bytes stored by older versions read back as themselves.
  EXPECT_EQ(ByteText::decode("caf\xe9 \xff"), "caf\xe9 \xff");
}

TEST(ByteTextTest, RandomBytesRoundTripThroughStrictUTF8) {
  std::mt19937 random(15);
  // Bytes near the interesting ones: lead bytes, continuations, EF 9E/9F.
  const unsigned char alphabet[] = {'a', '/', 0x80, 0x9e, 0x9f, 0xbf, 0xc0, 0xc3, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xff};
  for (int round = 0; round < 5000; ++round) {
    std::string raw(random() % 12, '\0');
    for (char& c : raw) c = static_cast<char>(alphabet[random() % sizeof alphabet]);
    const std::string stored = ByteText::encode(raw);
    ASSERT_TRUE(UTF8Text::isValid(stored));
    ASSERT_EQ(ByteText::decode(stored), raw);
  }
}

}  // namespace
}  // namespace vog
