// This computer's record of the heads it wrote: the order of the writes
// (what tells a late read from a move), a write refused by the destination
// dropped, one that arrived damaged marked, a damaged record read as none,
// and a bound on its size.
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

TEST_F(HeadsWrittenTest, TheOrderOfWritesTellsAnOlderHeadAndARefusedWriteIsDropped) {
  VOG_ASSERT_OK(record.noteWriting(head('a')));
  VOG_ASSERT_OK(record.noteWritten(head('a'), "etag-a"));
  VOG_ASSERT_OK(record.noteWriting(head('b')));  // stopped before its answer
  VOG_ASSERT_OK(record.noteWriting(head('c')));
  VOG_ASSERT_OK(record.noteRefused(head('c')));
  VOG_ASSERT_OK(record.noteWriting(head('d')));
  VOG_ASSERT_OK(record.noteDamaged(head('d')));

  auto heads = record.heads();
  VOG_ASSERT_OK(heads);
  ASSERT_EQ(heads->size(), 3u);
  EXPECT_EQ((*heads)[0].version, "etag-a");
  EXPECT_EQ((*heads)[1].version, "");
  EXPECT_FALSE((*heads)[1].damaged);
  EXPECT_TRUE((*heads)[2].damaged);
  struct Case {
    char head, later;
    bool before;
  };
  for (const Case& c : {Case{'a', 'b', true}, Case{'a', 'd', true}, Case{'b', 'a', false}, Case{'c', 'd', false},
                        Case{'d', 'd', false}, Case{'a', 'e', false}}) {
    SCOPED_TRACE(fmt::format("{} before {}", c.head, c.later));
    auto before = record.wasWrittenBefore(head(c.head), head(c.later));
    VOG_ASSERT_OK(before);
    EXPECT_EQ(*before, c.before);
  }
  // Written again later: the last write of a head counts.
  VOG_ASSERT_OK(record.noteWriting(head('a')));
  auto again = record.wasWrittenBefore(head('d'), head('a'));
  VOG_ASSERT_OK(again);
  EXPECT_TRUE(*again);
}

TEST_F(HeadsWrittenTest, ADamagedRecordIsNoneAndTheRecordKeepsTheNewestHeads) {
  for (const std::string& damaged : {std::string("not a record\n"), std::string("heads written 1\nxyz -\n"),
                                     "heads written 1\n" + std::string(40, 'a') + "Y\n"}) {
    SCOPED_TRACE(damaged);
    test::writeFile(record.path(), damaged);
    auto none = record.last();
    VOG_ASSERT_OK(none);
    EXPECT_FALSE(none->has_value());
  }
  for (std::size_t i = 0; i < HeadsWritten::kMaximumHeads + 10; ++i) {
    const std::string sha1 = fmt::format("{:040x}", i);
    VOG_ASSERT_OK(record.noteWriting(*BlobKey::createWithSHA1(sha1, StorageType::S3, true, false)));
  }
  auto heads = record.heads();
  VOG_ASSERT_OK(heads);
  ASSERT_EQ(heads->size(), HeadsWritten::kMaximumHeads);
  EXPECT_EQ(heads->front().head.sha1(), fmt::format("{:040x}", 10));
  EXPECT_EQ(heads->back().head.sha1(), fmt::format("{:040x}", HeadsWritten::kMaximumHeads + 9));
}

}  // namespace
}  // namespace vog
