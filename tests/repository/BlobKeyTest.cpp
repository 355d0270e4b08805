/*
 * Checks how a blob key is made from SHA-1 text, compared, described and stored. The storage tests
 * write a key with BlobKeyIO::write into a byte vector and read it back through readKey, which
 * also tells how many bytes were taken. Some of them patch or cut those bytes in between to reach
 * the error paths. The format version and the compressed flag are not part of the stored bytes, so
 * each read has to be given the right ones.
 */
#include <gtest/gtest.h>

#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/DataInputStream.h"
#include "repository/BlobKey.h"
#include "repository/BlobKeyIO.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

// 40 hex digits for 20 bytes, in lower case because that is the form in which a key gives its text
// back.
const std::string kSHA1 = "0123456789abcdef0123456789abcdef01234567";

TEST(BlobKeyTest, SHA1TextInEitherCaseGivesTheSameLowerCaseKey) {
  auto lower = BlobKey::createWithSHA1(kSHA1, StorageType::S3, true, false);
  auto upper = BlobKey::createWithSHA1("0123456789ABCDEF0123456789ABCDEF01234567", StorageType::S3, true, false);
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(upper->sha1(), kSHA1);
  // The digest begins with the byte 01, and that is the hash expected here.
  EXPECT_EQ(upper->hash(), 0x01u);
}

// The length is checked before the digits. 38 and 42 characters stand for 19 and 21 bytes and fail
// with the key's own error, while the "zz" text has the full 40 characters and so gets as far as
// the hex conversion, whose error is passed on.
TEST(BlobKeyTest, BadSHA1TextFailsWithTheKeysOrTheConversionsError) {
  struct Case {
    std::string text;
    std::string domain;
    std::string description;
  } cases[] = {
      {kSHA1.substr(0, 38), "BlobKeyErrorDomain",
       "invalid sha1 '" + kSHA1.substr(0, 38) + "' for BlobKey (must be 20 bytes)"},
      {kSHA1 + "ab", "BlobKeyErrorDomain", "invalid sha1 '" + kSHA1 + "ab' for BlobKey (must be 20 bytes)"},
      {"", "BlobKeyErrorDomain", "invalid sha1 '' for BlobKey (must be 20 bytes)"},
      {"zz" + kSHA1.substr(2), "NSStringExtraErrorDomain", "invalid hex string zz" + kSHA1.substr(2)},
  };
  for (const auto& c : cases) {
    auto key = BlobKey::createWithSHA1(c.text, StorageType::S3, false, false);
    ASSERT_FALSE(key) << c.text;
    EXPECT_EQ(key.error().domain(), c.domain) << c.text;
    EXPECT_EQ(key.error().code(), -1);
    EXPECT_EQ(key.error().description(), c.description);
  }
}

TEST(BlobKeyTest, TwoEqualitiesAndDescriptions) {
  auto a = *BlobKey::createWithSHA1(kSHA1, StorageType::S3, true, false);
  // Same digest, type and stretch flag as a; only the compressed flag differs.
  BlobKey compressedOther(a.storageType(), std::nullopt, 0, std::nullopt, a.sha1Bytes(), true, true);
  BlobKey glacierCopy(a, StorageType::S3Glacier);
  for (const BlobKey* other : {&compressedOther, &glacierCopy}) {
    // isEqualToBlobKey ignores storage type and compression, which operator== counts. The hash
    // must agree with the looser of the two, or keys that it calls equal would be lost in a hashed
    // container.
    EXPECT_TRUE(a.isEqualToBlobKey(*other));
    EXPECT_FALSE(a == *other);
    EXPECT_EQ(a.hash(), other->hash());
  }
  // The stretch flag does count for the looser equality, so here the same digest is not enough.
  BlobKey unstretched(a.storageType(), std::nullopt, 0, std::nullopt, a.sha1Bytes(), false, false);
  EXPECT_FALSE(a.isEqualToBlobKey(unstretched));

  EXPECT_EQ(a.description(), "<BlobKey sha1=" + kSHA1 + ",type=S3,stretchedkey=YES,compressed=NO>");
  EXPECT_EQ(glacierCopy.description(), "<BlobKey sha1=" + kSHA1 + ",type=S3Glacier,stretchedkey=YES,compressed=NO>");
  // Giving an archive id, size and upload date in place of a storage type makes a Glacier key, and
  // only its description lists the archive fields.
  auto vault = *BlobKey::createWithSHA1(kSHA1, std::string("arch"), 77, Date::fromMillis(1000), true);
  EXPECT_EQ(storageTypeValue(vault.storageType()), 2u);
  EXPECT_EQ(vault.description(), "<BlobKey sha1=" + kSHA1 +
                                     ",type=Glacier,archiveId=arch,archiveSize=77,archiveUploadedDate=1970-01-01 "
                                     "00:00:01 +0000,stretchedkey=NO,compressed=YES>");

  // The ends of the stored range have a text too (no overflow on the way).
  struct Case {
    // Milliseconds since 1970, shown as whole seconds rounded down: -1 gives 23:59:59 on the last
    // day of 1969, where rounding toward zero would give 00:00:00 on the first day of 1970.
    std::int64_t ms;
    const char* text;
  } ends[] = {
      {INT64_MIN, "archiveUploadedDate=-292275055-05-16 16:47:04 +0000"},
      {INT64_MAX, "archiveUploadedDate=292278994-08-17 07:12:55 +0000"},
      {-1, "archiveUploadedDate=1969-12-31 23:59:59 +0000"},
  };
  for (const auto& c : ends) {
    auto key = *BlobKey::createWithSHA1(kSHA1, std::string("arch"), 77, Date::fromMillis(c.ms), true);
    EXPECT_NE(key.description().find(c.text), std::string::npos) << key.description();
  }
}

// Reads one key and reports the bytes taken from the stream, also when the read fails. The result
// has three outcomes: an error, an empty optional for an absent key, or a key. The count covers
// what the reader consumed, not what the buffer fetched ahead.
Result<std::optional<BlobKey>> readKey(const Bytes& bytes, int version, bool compressed, std::uint64_t* consumed) {
  DataInputStream dis(bytes, "key");
  BufferedInputStream is(dis);
  auto key = BlobKeyIO::read(is, version, compressed);
  *consumed = is.bytesReceived();
  return key;
}

TEST(BlobKeyTest, AbsentKeyIsSixteenBytesAsItsFieldsAddUp) {
  Bytes bytes;
  BlobKeyIO::write(nullptr, bytes);
  EXPECT_EQ(bytes.size(), BlobKeyIO::kAbsentKeyLength);
  EXPECT_EQ(bytes.size(), 16u);
  bytes.push_back(0xEE);  // whatever follows stays unread
  std::uint64_t consumed = 0;
  auto key = readKey(bytes, 18, false, &consumed);
  VOG_ASSERT_OK(key);
  EXPECT_FALSE(key->has_value());
  EXPECT_EQ(consumed, 16u);
}

TEST(BlobKeyTest, OlderFormsTakeTheDefaultsOfTheFieldsTheyLack) {
  // Version 13: SHA-1 only. Versions 14-16: plus the stretched flag.
  Bytes v13 = {1, 0, 0, 0, 0, 0, 0, 0, 40};
  // A presence byte of 1 and an eight-byte big-endian length of 40 stand before the text, so a
  // version 13 key takes 49 bytes.
  v13.insert(v13.end(), kSHA1.begin(), kSHA1.end());
  Bytes v14 = v13;
  v14.push_back(1);
  std::uint64_t consumed = 0;
  // The form has no compressed flag; the true passed here is what the key reports below.
  auto k13 = readKey(v13, 13, true, &consumed);
  ASSERT_TRUE(k13 && k13->has_value());
  EXPECT_EQ(consumed, v13.size());
  EXPECT_FALSE((*k13)->stretchEncryptionKey());
  EXPECT_EQ(storageTypeValue((*k13)->storageType()), 1u);
  EXPECT_TRUE((*k13)->compressed());
  // Both ends of the range of versions that share this form.
  for (int v : {14, 16}) {
    auto k = readKey(v14, v, false, &consumed);
    ASSERT_TRUE(k && k->has_value());
    EXPECT_EQ(consumed, v14.size());
    EXPECT_TRUE((*k)->stretchEncryptionKey());
    EXPECT_EQ(storageTypeValue((*k)->storageType()), 1u);
  }
}

TEST(BlobKeyTest, CurrentFormRoundTripsEveryField) {
  // Every optional field is set, and the date lies before 1970, so a field that is dropped,
  // swapped or read as unsigned would make the keys differ.
  BlobKey key(StorageType::Glacier, std::string("archive-9"), 12345, Date::fromMillis(-1500), (*BlobKey::createWithSHA1(kSHA1, StorageType::S3, false, false)).sha1Bytes(), true, true);
  Bytes bytes;
  BlobKeyIO::write(&key, bytes);
  std::uint64_t consumed = 0;
  // Must repeat the key's own compressed flag, since the flag is not read from the bytes and
  // operator== compares it.
  auto back = readKey(bytes, 18, true, &consumed);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, key);
  EXPECT_EQ(consumed, bytes.size());
}

// Only the three stored values name a storage type; an absent key keeps its
// written 0, a present key with any other value is refused.
TEST(BlobKeyTest, StoredStorageTypeMustNameAType) {
  for (std::int64_t value : {1, 2, 3}) {
    auto type = storageTypeFromValue(value);
    VOG_ASSERT_OK(type) << value;
    EXPECT_EQ(storageTypeValue(*type), value);
  }
  // 0x100000001 has 1 in its low 32 bits: narrowed before the check, it would pass for type 1.
  for (std::int64_t value : {std::int64_t{0}, std::int64_t{4}, std::int64_t{-1}, std::int64_t{0x100000001}}) {
    auto type = storageTypeFromValue(value);
    ASSERT_FALSE(type) << value;
    EXPECT_EQ(type.error().localizedDescription(), "unknown storage type " + std::to_string(value));
  }

  Bytes absent;
  BlobKeyIO::write(nullptr, absent);
  std::uint64_t consumed = 0;
  auto none = readKey(absent, 18, false, &consumed);
  VOG_ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  auto key = *BlobKey::createWithSHA1(kSHA1, StorageType::S3, false, false);
  Bytes bytes;
  BlobKeyIO::write(&key, bytes);
  // String sha1 (1 + 8 + 40 bytes), Bool stretch, then the UInt32 type.
  constexpr std::size_t kTypeOffset = 1 + 8 + 40 + 1;
  // The type is a big-endian UInt32 in bytes 50 to 53, so its value sits in the last of them, 1
  // for S3. The check guards the offset before the byte is overwritten.
  ASSERT_EQ(bytes[kTypeOffset + 3], 1);
  bytes[kTypeOffset + 3] = 9;
  auto bad = readKey(bytes, 18, false, &consumed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().localizedDescription(), "unknown storage type 9");
}

TEST(BlobKeyTest, TruncatedKeyFailsWithTheStreamsError) {
  auto key = *BlobKey::createWithSHA1(kSHA1, StorageType::S3, false, false);
  Bytes bytes;
  BlobKeyIO::write(&key, bytes);
  // Every proper prefix, the empty one included: running out of bytes is an error wherever the cut
  // falls and is never taken for an absent key.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    std::uint64_t consumed = 0;
    auto r = readKey(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)), 18, false, &consumed);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().domain(), "BufferedInputStreamErrorDomain");
    EXPECT_EQ(r.error().code(), -4);
  }
}

}  // namespace
}  // namespace vog
