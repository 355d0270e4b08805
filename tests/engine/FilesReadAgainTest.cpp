// The summary of the files a backup reads again: counts by reason in the
// order met, the first few paths, the words a user reads, the sum of
// several folders', and the files whose data had changed counted apart.
#include <gtest/gtest.h>

#include "engine/FilesReadAgain.h"
#include "engine/RereadReason.h"

namespace vog {
namespace {

const std::string kWriter(RereadReason::phrase(RereadReason::kWriterSeen));
const std::string kJustBefore(RereadReason::phrase(RereadReason::kWrittenJustBefore));

TEST(FilesReadAgainTest, CountsReasonsAndKeepsTheFirstPathsForTheUser) {
  FilesReadAgain one;
  one.add("/f/data.db", 1000, kWriter);
  EXPECT_EQ(one.reasonsText(), "open for writing or mapped by another program");
  EXPECT_EQ(one.description(),
            "1 unchanged file read again (open for writing or mapped by another program): "
            "/f/data.db (open for writing or mapped by another program)");

  FilesReadAgain many;
  for (int i = 0; i < 7; ++i) many.add("/f/" + std::to_string(i), 10, i == 2 ? kWriter : kJustBefore);
  EXPECT_EQ(many.count(), 7u);
  EXPECT_EQ(many.bytes(), 70u);
  EXPECT_EQ(many.reasonsText(),
            "6 written just before the last backup, 1 open for writing or mapped by another program");
  ASSERT_EQ(many.firstItems().size(), FilesReadAgain::kFirstPathsKept);
  EXPECT_EQ(FilesReadAgain::itemText(many.firstItems()[2]), "/f/2 (open for writing or mapped by another program)");
  EXPECT_TRUE(many.description().starts_with("7 unchanged files read again (6 written just before"));
  EXPECT_TRUE(many.description().ends_with("/f/4 (written just before the last backup), ..."));

  // Folders add up; the first paths stay the first ones met.
  FilesReadAgain job;
  job.add(one);
  job.add(many);
  EXPECT_EQ(job.count(), 8u);
  EXPECT_EQ(job.bytes(), 1070u);
  EXPECT_EQ(job.reasonsText(),
            "2 open for writing or mapped by another program, 6 written just before the last backup");
  EXPECT_EQ(job.firstItems().front().path, "/f/data.db");
  EXPECT_EQ(job.firstItems().size(), FilesReadAgain::kFirstPathsKept);

  // Reasons beyond the most counted apart count under the last.
  FilesReadAgain varied;
  for (std::size_t i = 0; i < FilesReadAgain::kMaxReasons + 2; ++i) varied.add("/v", 1, "reason " + std::to_string(i));
  ASSERT_EQ(varied.reasons().size(), FilesReadAgain::kMaxReasons);
  EXPECT_EQ(varied.reasons().back().count, 3u);
}

TEST(FilesReadAgainTest, FilesWhoseDataHadChangedAreCountedApartFromTheUnchangedOnes) {
  FilesReadAgain folder;
  folder.add("/f/same.db", 100, kWriter);
  folder.addChanged(300);
  folder.addChanged(5);
  EXPECT_EQ(folder.count(), 1u);
  EXPECT_EQ(folder.bytes(), 100u);
  EXPECT_EQ(folder.changedCount(), 2u);
  EXPECT_EQ(folder.changedBytes(), 305u);
  // The words are of the unchanged ones only.
  EXPECT_EQ(folder.description(),
            "1 unchanged file read again (open for writing or mapped by another program): "
            "/f/same.db (open for writing or mapped by another program)");

  // All of them changed: none unchanged to tell of.
  FilesReadAgain allChanged;
  allChanged.addChanged(7);
  EXPECT_TRUE(allChanged.empty());

  FilesReadAgain job;
  job.add(folder);
  job.add(allChanged);
  EXPECT_EQ(job.count(), 1u);
  EXPECT_EQ(job.changedCount(), 3u);
  EXPECT_EQ(job.changedBytes(), 312u);
  EXPECT_EQ(job.firstItems(), folder.firstItems());
}

}  // namespace
}  // namespace vog
