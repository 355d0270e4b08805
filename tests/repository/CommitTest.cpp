/*
 * Round-trips commits through toData and createWithData and checks how malformed records are
 * refused. One sample commit feeds both the round trip and the damage tests, which cut or patch
 * its bytes at offsets worked out from the record layout. The extra-parent case instead reads a
 * record written by the reference tool and catches the log output through a global pointer, which
 * has to be set before the sink is installed and cleared after it is removed.
 */
#include <gtest/gtest.h>

#include "groundwork/io/IntegerIO.h"
#include "groundwork/shared/Log.h"
#include "RecordsTestSupport.h"
#include "support/ResultAssertions.h"

namespace vog::test {
namespace {

// Two different digests, so a parent key read in place of the tree key, or the reverse, fails the
// comparison.
const std::string kTree = "0123456789abcdef0123456789abcdef01234567";
const std::string kParent = "89abcdef0123456789abcdef0123456789abcdef";

// The parent is S3Glacier and compressed, two attributes that do not survive the round trip; the
// tree key does come back equal.
Commit sample() {
  return Commit("me", "c", *BlobKey::createWithSHA1(kParent, StorageType::S3Glacier, true, true), *BlobKey::createWithSHA1(kTree, StorageType::S3, true, true),
                "file://host/Users/me", Date::fromMillis(1700000000123), std::nullopt, false, true, std::nullopt);
}

// The log sink is a plain function and cannot capture a local, so the lines go through this
// pointer; while it is null, lines are dropped.
std::vector<std::string>* gLines = nullptr;
void captureLine(const std::string& line) {
  if (gLines) gLines->push_back(line);
}

// A stored creation date at either end of the range still has a description.
TEST(CommitTest, DescriptionOfExtremeDates) {
  // Milliseconds round down, also before 1970: INT64_MIN is -9223372036854775.808 s, which prints
  // as second 04 with 0.192 s left over.
  for (auto [ms, text] : {std::pair{INT64_MIN, "created=-292275055-05-16 16:47:04 +0000"},
                          std::pair{INT64_MAX, "created=292278994-08-17 07:12:55 +0000"}}) {
    Commit c("me", "c", std::nullopt, *BlobKey::createWithSHA1(kTree, StorageType::S3, true, true), "file://host/Users/me",
             Date::fromMillis(ms), std::nullopt, false, true, std::nullopt);
    EXPECT_NE(c.description().find(text), std::string::npos) << c.description();
  }
}

TEST(CommitTest, SecondParentIsReadAndDroppedWithOneErrorLine) {
  ScratchDir dir;
  writeFile(dir / "s.json", R"({"author": "a", "comment": "b", "location": "x", "creationDate": 5,
      "parents": [{"sha1": ")" + kParent +
                                R"(", "stretch": true}, {"sha1": ")" + kTree + R"("}],
      "tree": {"sha1": ")" + kTree +
                                R"("}})");
  reference("write commit 9 " + shellQuoted((dir / "s.json").string()) + " " + shellQuoted((dir / "c.bin").string()));
  std::vector<std::string> lines;
  gLines = &lines;
  setLogLevel(LOG_LEVEL_ERROR);
  setLogSinkForTesting(captureLine);
  auto c = Commit::createWithData(readBytes(dir / "c.bin"));
  // Taken down before the first ASSERT, which returns from the test on failure and would leave the
  // sink pointing at a dead vector.
  setLogSinkForTesting(nullptr);
  gLines = nullptr;
  ASSERT_TRUE(c) << c.error().description();
  EXPECT_EQ(c->parentCommitBlobKey()->sha1(), kParent);
  int count = 0;
  for (const auto& l : lines) count += l.find("IGNORING EXTRA PARENT COMMIT BLOB KEY!") != std::string::npos;
  EXPECT_EQ(count, 1);
  EXPECT_EQ(c->computer(), "");  // a location that is not a file URL
}

TEST(CommitTest, ParentReadBackNamesTheSameObject) {
  Commit original = sample();
  auto back = Commit::createWithData(original.toData());
  VOG_ASSERT_OK(back);
  EXPECT_TRUE(back->parentCommitBlobKey()->isEqualToBlobKey(*original.parentCommitBlobKey()));
  // The parent went in as S3Glacier and comes back as type 1, S3, uncompressed. Writing the copy
  // again still gives identical bytes, so neither attribute is in the record.
  EXPECT_EQ(storageTypeValue(back->parentCommitBlobKey()->storageType()), 1u);
  EXPECT_FALSE(back->parentCommitBlobKey()->compressed());
  EXPECT_EQ(back->treeBlobKey(), original.treeBlobKey());
  EXPECT_EQ(back->toData(), original.toData());
  EXPECT_EQ(back->description(),
            "<Commit: created=2023-11-14 22:13:20 +0000 tree=<BlobKey sha1=" + kTree +
                ",type=S3,stretchedkey=YES,compressed=YES> parent=<BlobKey sha1=" + kParent +
                ",type=S3,stretchedkey=YES,compressed=NO> complete=YES missingnodes=NO>");
  Commit rechained(*back, std::nullopt);
  EXPECT_FALSE(rechained.parentCommitBlobKey());
  EXPECT_EQ(rechained.treeBlobKey(), back->treeBlobKey());
}

TEST(CommitTest, ComputerFromLocation) {
  EXPECT_EQ(Commit::computerFromLocation("file://My%20Mac/Users/x"), "My Mac");
  EXPECT_EQ(Commit::computerFromLocation("file://J%C3%B6rg/x"), "J\xc3\xb6rg");
  // Nullopt means an escape that cannot be decoded: zz is not hex, and a lone FF byte is not
  // UTF-8. A location that merely names no computer gives an empty string.
  EXPECT_EQ(Commit::computerFromLocation("file://bad%zz/x"), std::nullopt);
  EXPECT_EQ(Commit::computerFromLocation("file://bad%FF/x"), std::nullopt);
  EXPECT_EQ(Commit::computerFromLocation("file:///x"), "");
  EXPECT_EQ(Commit::computerFromLocation("file://nohost"), "");
  EXPECT_EQ(Commit::computerFromLocation("/Users/x"), "");
}

TEST(CommitTest, HeadersAndDamagedRecordsFail) {
  struct Case {
    std::string header;
    std::int64_t code;
    std::string description;
  } cases[] = {
      {"CommitV001", -3, "invalid Commit version 1"},
      {"CommitV010", -3, "invalid Commit version 10"},
      {"TreeV018xx", -20, "invalid header TreeV018xx"},
  };
  for (const auto& c : cases) {
    Bytes data = bytesFromString(c.header);
    // Padded well past the header, so the failure comes from the header check and not from running
    // out of bytes, which is code -4.
    data.resize(200, 0);
    auto r = Commit::createWithData(data);
    ASSERT_FALSE(r) << c.header;
    EXPECT_EQ(r.error().domain(), "CommitErrorDomain");
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().description(), c.description);
  }

  const Bytes good = sample().toData();
  // Every proper prefix, from no bytes to one short of the whole, must report the same code
  // wherever the cut falls.
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto r = Commit::createWithData(Bytes(good.begin(), good.begin() + static_cast<long>(n)));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().code(), -4) << n;
  }

  // A parent count of 2^64 - 1 ends at the end of the record.
  Bytes huge = good;
  // Header of 10 bytes, then two strings of a flag byte, an 8-byte length and the text: "me" takes
  // 1 + 8 + 2 = 11, "c" takes 10. The count is therefore at byte 31, and the check below confirms
  // it before it is overwritten.
  const std::size_t parentCountAt = 10 + 11 + 10;
  ASSERT_EQ(IntegerIO::getUInt64(huge.data() + parentCountAt), 1u);
  IntegerIO::putUInt64(~0ULL, huge.data() + parentCountAt);
  EXPECT_FALSE(Commit::createWithData(huge));

  // An absent SHA-1 text is an error with a description, not a silent nothing.
  Bytes absent(good.begin(), good.begin() + static_cast<long>(parentCountAt + 8));
  // A zero flag byte stands for an absent string. It replaces the parent's whole SHA-1 field of 1
  // + 8 + 40 = 49 bytes, and the rest of the record follows unchanged.
  absent.push_back(0);
  absent.insert(absent.end(), good.begin() + static_cast<long>(parentCountAt + 8 + 49), good.end());
  auto r = Commit::createWithData(absent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().domain(), "CommitErrorDomain");
  EXPECT_EQ(r.error().code(), -1);
  EXPECT_FALSE(r.error().description().empty());
}

}  // namespace
}  // namespace vog::test
