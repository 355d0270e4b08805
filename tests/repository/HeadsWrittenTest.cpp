// This computer's record of the heads it wrote: each with the head it went
// forward from, taken only once the destination answered, a write refused by
// the destination dropped, one that arrived damaged marked, the first form of
// the record still read, a damaged record read as none, and a bound on its
// size.
#include "repository/HeadsWritten.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "groundwork/shared/CacheOwnership.h"
#include "repository/StorageTestSupport.h"
#include "support/ResultAssertions.h"
#include "support/TestFiles.h"

namespace vog {
namespace {

BlobKey head(char digit) { return *BlobKey::createWithSHA1(std::string(40, digit), StorageType::S3, true, false); }

class HeadsWrittenTest : public ::testing::Test {
 protected:
  void SetUp() override { CacheOwnership::shared().setUID(::getuid(), ::getgid()); }
  test::ScratchLibrary library;
  const HeadsWritten record{test::kTargetUUID, test::kComputerUUID, test::kBucketUUID};
};

TEST_F(HeadsWrittenTest, AHeadIsTakenOnlyOnceAnsweredAndAWriteTriedAgainIsOneEntry) {
  VOG_ASSERT_OK(record.noteWriting(head('a'), std::nullopt));
  VOG_ASSERT_OK(record.noteWritten(head('a'), "etag-a"));
  VOG_ASSERT_OK(record.noteWriting(head('b'), head('a')));
  VOG_ASSERT_OK(record.noteWritten(head('b'), ""));         // answered without a version
  VOG_ASSERT_OK(record.noteWriting(head('c'), head('a')));  // refused, then tried again: one entry
  VOG_ASSERT_OK(record.noteWriting(head('c'), head('b')));  // ended before its answer

  auto heads = record.heads();
  VOG_ASSERT_OK(heads);
  ASSERT_EQ(heads->size(), 3u);
  EXPECT_EQ((*heads)[0].version, "etag-a");
  EXPECT_TRUE((*heads)[0].taken);
  EXPECT_FALSE((*heads)[0].base.has_value());
  EXPECT_TRUE((*heads)[1].taken);
  EXPECT_EQ((*heads)[1].version, "");
  EXPECT_EQ((*heads)[1].base->sha1(), head('a').sha1());
  EXPECT_FALSE((*heads)[2].taken);
  EXPECT_EQ((*heads)[2].base->sha1(), head('b').sha1());
  // The newest taken is b: c's write was never answered.
  auto taken = record.lastTaken();
  VOG_ASSERT_OK(taken);
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ((*taken)->head.sha1(), head('b').sha1());

  // One shown damaged is taken, and marked so.
  VOG_ASSERT_OK(record.noteWriting(head('e'), head('b')));
  VOG_ASSERT_OK(record.noteWritten(head('e'), "etag-e"));
  VOG_ASSERT_OK(record.noteDamaged(head('e')));
  taken = record.lastTaken();
  VOG_ASSERT_OK(taken);
  EXPECT_EQ((*taken)->head.sha1(), head('e').sha1());
  EXPECT_TRUE((*taken)->damaged);
}

TEST_F(HeadsWrittenTest, TheFirstFormOfTheRecordReadsWithAVersionAsTaken) {
  test::writeFile(record.path(), "heads written 1\n" + std::string(40, 'a') + "Y etag-a\n" + std::string(40, 'b') +
                                     "Y -\n" + std::string(40, 'c') + "Y etag-c damaged\n");
  auto heads = record.heads();
  VOG_ASSERT_OK(heads);
  ASSERT_EQ(heads->size(), 3u);
  EXPECT_TRUE((*heads)[0].taken);
  EXPECT_FALSE((*heads)[1].taken);
  EXPECT_TRUE((*heads)[2].taken);
  EXPECT_TRUE((*heads)[2].damaged);
  for (const HeadsWritten::Written& written : *heads) EXPECT_FALSE(written.base.has_value());
  // Written again in the current form, it keeps what it said.
  VOG_ASSERT_OK(record.noteWriting(head('d'), head('c')));
  heads = record.heads();
  VOG_ASSERT_OK(heads);
  ASSERT_EQ(heads->size(), 4u);
  EXPECT_EQ((*heads)[0].version, "etag-a");
  EXPECT_FALSE((*heads)[1].taken);
  EXPECT_EQ((*heads)[3].base->sha1(), head('c').sha1());
}

TEST_F(HeadsWrittenTest, ADamagedRecordIsNoneAndTheRecordKeepsTheNewestHeads) {
  for (const std::string& damaged :
       {std::string("not a record\n"), std::string("heads written 1\nxyz -\n"),
        "heads written 1\n" + std::string(40, 'a') + "Y\n", "heads written 2\n" + std::string(40, 'a') + "Y taken -\n",
        "heads written 2\n" + std::string(40, 'a') + "Y kept - -\n",
        "heads written 2\n" + std::string(40, 'a') + "Y taken - xyz\n"}) {
    SCOPED_TRACE(damaged);
    test::writeFile(record.path(), damaged);
    auto none = record.last();
    VOG_ASSERT_OK(none);
    EXPECT_FALSE(none->has_value());
  }
  for (std::size_t i = 0; i < HeadsWritten::kMaximumHeads + 10; ++i) {
    const std::string sha1 = fmt::format("{:040x}", i);
    VOG_ASSERT_OK(record.noteWriting(*BlobKey::createWithSHA1(sha1, StorageType::S3, true, false), std::nullopt));
  }
  auto heads = record.heads();
  VOG_ASSERT_OK(heads);
  ASSERT_EQ(heads->size(), HeadsWritten::kMaximumHeads);
  EXPECT_EQ(heads->front().head.sha1(), fmt::format("{:040x}", 10));
  EXPECT_EQ(heads->back().head.sha1(), fmt::format("{:040x}", HeadsWritten::kMaximumHeads + 9));
}

}  // namespace
}  // namespace vog
