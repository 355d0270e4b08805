// The digests services send with a file's bytes: which answers make one
// (a multipart ETag or a composite object's hash makes none), and that each
// kind matches the bytes as the services (and the fakes, which compute them
// on their own) digest them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "groundwork/remote/ContentDigest.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/StringExtra.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

using Kind = ContentDigest::Kind;

// Each row builds its digest while the table is initialised, so the loop has two things left to
// show: whether a digest came out, and whether it was decoded to the right value.
TEST(ContentDigestTest, OnlyADigestOfTheBytesMakesOne) {
  // The rows that make a digest all carry the MD5 of these eight bytes, in hex or base64, so one
  // input serves them all.
  const Bytes salt = bytesFromString("12345678");
  struct Case {
    const char* name;
    std::optional<ContentDigest> digest;
    bool made;
  };
  // The refused ETags each break one rule: "-2" follows 32 good hex digits, the short one has 16
  // digits, and "zz" replaces the first two digits so that the length stays 32 and only the
  // characters are wrong. Upper case and the W/ prefix do not matter. A crc32c alone makes no
  // digest.
  const std::vector<Case> cases = {
      {"a quoted single-part ETag", ContentDigest::fromS3ETag("\"25d55ad283aa400af464c76d713c07ad\""), true},
      {"an unquoted ETag", ContentDigest::fromS3ETag("25D55AD283AA400AF464C76D713C07AD"), true},
      {"a weak ETag", ContentDigest::fromS3ETag("W/\"25d55ad283aa400af464c76d713c07ad\""), true},
      {"a multipart ETag", ContentDigest::fromS3ETag("\"25d55ad283aa400af464c76d713c07ad-2\""), false},
      {"a weak multipart ETag", ContentDigest::fromS3ETag("W/\"25d55ad283aa400af464c76d713c07ad-2\""), false},
      {"an ETag of another length", ContentDigest::fromS3ETag("\"25d55ad283aa400a\""), false},
      {"an ETag that is not hex", ContentDigest::fromS3ETag("\"zzd55ad283aa400af464c76d713c07ad\""), false},
      {"x-goog-hash with both", ContentDigest::fromGoogHashHeader("crc32c=n03x6A==,md5=JdVa0oOqQAr0ZMdtcTwHrQ=="),
       true},
      {"x-goog-hash of a composite object", ContentDigest::fromGoogHashHeader("crc32c=n03x6A=="), false},
      {"an empty listed digest", ContentDigest::fromHex(Kind::SHA1, ""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This must be an ASSERT: the check below dereferences the optional, which would be undefined
    // if it were empty.
    ASSERT_EQ(c.digest.has_value(), c.made);
    if (c.made) {
      VOG_EXPECT_OK(c.digest->check(salt, "salt"));
    }
  }
}

TEST(ContentDigestTest, EachKindMatchesTheBytesAndTellsAMismatch) {
  // 768 bytes, the values 0 to 255 three times over. The XOR hash moves 11 bits along a 160-bit
  // ring for each byte, so this input goes round it many times, while the 8-byte salt stays within
  // 88 bits.
  Bytes spread;
  for (int round = 0; round < 3; ++round) {
    // The counter is an int because a std::uint8_t could never reach 256 and the loop would not
    // end.
    for (int i = 0; i < 256; ++i) spread.push_back(static_cast<std::uint8_t>(i));
  }
  struct Case {
    const char* name;
    Kind kind;
    Bytes data;
    std::string hex;
  };
  // Block SHA-256 hashes the joined hashes of the blocks, so with no blocks it is the plain
  // SHA-256 of empty input. The XOR hash also mixes in the length: for the salt, that is the 08 at
  // byte 12.
  const std::vector<Case> cases = {
      {"MD5", Kind::MD5, bytesFromString("12345678"), "25d55ad283aa400af464c76d713c07ad"},
      {"SHA-1", Kind::SHA1, bytesFromString("12345678"), "7c222fb2927d828af22f592134e8932480637c0d"},
      {"block SHA-256 of nothing", Kind::BlockSHA256, Bytes{},
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"block SHA-256 of one block", Kind::BlockSHA256, bytesFromString("12345678"),
       "18b84ae5b24e651842d52b8fc8e9fef04bab9e3169ae7a3d444be7e691f9a2af"},
      {"XOR hash of nothing", Kind::QuickXor, Bytes{}, "0000000000000000000000000000000000000000"},
      {"XOR hash of a salt", Kind::QuickXor, bytesFromString("12345678"), "3190c10c6850031bdc0007000800000000000000"},
      {"XOR hash wrapping the ring", Kind::QuickXor, spread, "af100e19ed518a64c5fdefa4fe6d0ee679d2653f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto digest = ContentDigest::fromHex(c.kind, c.hex);
    ASSERT_TRUE(digest.has_value());
    VOG_EXPECT_OK(digest->check(c.data, "f"));
    Bytes damaged = c.data;
    // A zero byte is the hardest change for the XOR hash to notice: it flips no bits itself, so
    // only the length mixed in (8 becoming 9 for the salt) tells the two apart. It also gives the
    // empty rows something to mismatch.
    damaged.push_back(0);
    auto mismatch = digest->check(damaged, "f");
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().code(), ErrorCode::DigestMismatch);
    EXPECT_TRUE(mismatch.error().description().starts_with("f arrived damaged: the "))
        << mismatch.error().description();
    // The bytes kept are those that arrived, the added zero included. The longest here is 769
    // bytes, so the limit on kept bytes must not fall below that.
    EXPECT_EQ(ContentDigest::arrivedBytes(mismatch.error()), std::optional<Bytes>(damaged));
  }
}

// A mismatch keeps what a caller needs to take bytes it knows by other
// means (small records only), and to name both causes where it cannot.
TEST(ContentDigestTest, AMismatchKeepsTheBytesAndNamesTheDigestAsTheServiceDoes) {
  const Bytes salt = bytesFromString("12345678");
  struct Case {
    const char* name;
    std::optional<ContentDigest> digest;
    std::string text;
  };
  // The digests are well formed but not the salt's, so each check fails. The text repeats a digest
  // in the form it was given: the MD5 in hex and the one in base64 are the same 16 bytes. The
  // third argument of fromHex names the digest in the text; without a name, the kind's own is
  // used.
  const std::vector<Case> cases = {
      {"an S3 ETag", ContentDigest::fromS3ETag("\"0123456789abcdef0123456789abcdef\""),
       "the ETag the server sent (0123456789abcdef0123456789abcdef) is not the MD5 of the salt that arrived: either "
       "it was damaged on the way, or this server's ETags are not MD5s (encryption at rest, a gateway)"},
      // The other services compute the digests they list of what they store.
      {"a drive's listed MD5", ContentDigest::fromHex(Kind::MD5, "0123456789abcdef0123456789abcdef", "md5Checksum"),
       "the md5Checksum the service listed (0123456789abcdef0123456789abcdef) is not the MD5 of the salt that "
       "arrived: either the bytes were damaged on the way, or something between changed them"},
      {"a Cloud Storage MD5", ContentDigest::fromGoogHashHeader("crc32c=AAAAAA==,md5=ASNFZ4mrze8BI0VniavN7w=="),
       "the x-goog-hash MD5 the service listed (ASNFZ4mrze8BI0VniavN7w==) is not the MD5 of the salt that arrived: "
       "either the bytes were damaged on the way, or something between changed them"},
      {"an unnamed XOR hash", ContentDigest::fromBase64(Kind::QuickXor, "AAAAAAAAAAAAAAAAAAAAAAAAAAA="),
       "the XOR hash the service listed (AAAAAAAAAAAAAAAAAAAAAAAAAAA=) is not the XOR hash of the salt that arrived: "
       "either the bytes were damaged on the way, or something between changed them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.digest.has_value());
    auto mismatch = c.digest->check(salt, "salt");
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(ContentDigest::arrivedBytes(mismatch.error()), std::optional<Bytes>(salt));
    // The subject goes into the text as passed here, article included, whatever name check was
    // given.
    EXPECT_EQ(ContentDigest::notOfTheBytesText(mismatch.error(), "the salt"), c.text);
    // The first pair of parentheses holds the digest; the S3 text has a second pair further on, so
    // a search from the end would pick the wrong one. There, "(" is at 25 and ")" at 58, which
    // leaves 58 - 25 - 1 = 32 hex digits.
    const std::size_t open = c.text.find('(');
    EXPECT_EQ(ContentDigest::sentDigest(mismatch.error()), c.text.substr(open + 1, c.text.find(')') - open - 1));
  }
  // A large body is not kept; other errors keep none.
  const Bytes large(ContentDigest::kMaximumKeptLength + 1, 7);
  // One byte over the limit is enough for the bytes to be dropped, though the check still fails as
  // a mismatch.
  auto mismatch = ContentDigest::fromS3ETag("0123456789abcdef0123456789abcdef")->check(large, "pack");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_FALSE(ContentDigest::arrivedBytes(mismatch.error()).has_value());
  // An error that is no digest mismatch gives an empty optional from both readers, so a caller can
  // ask them about whatever error it holds.
  EXPECT_FALSE(ContentDigest::arrivedBytes(Error("S3ServiceErrorDomain", ErrorCode::NotFound, "gone")).has_value());
  EXPECT_FALSE(ContentDigest::sentDigest(Error("S3ServiceErrorDomain", ErrorCode::NotFound, "gone")).has_value());
}

}  // namespace
}  // namespace vog
