// The record of a head found unreadable: a wait that neither a clock set
// ahead nor the estimate before each backup can shorten, and a record that
// another version wrote, or that was damaged, read for what it says.
#include "engine/UnreadableHeadRecord.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "groundwork/shared/CacheOwnership.h"
#include "repository/StorageTestSupport.h"
#include "support/ResultAssertions.h"
#include "support/TestFiles.h"

namespace vog {
namespace {

class UnreadableHeadRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { CacheOwnership::shared().setUID(::getuid(), ::getgid()); }

  test::ScratchLibrary library;
  const UnreadableHeadRecord record{test::kTargetUUID, test::kComputerUUID, test::kBucketUUID};
  const std::string head = std::string(40, 'a') + "Y";
  const Date start = Date::fromSeconds(2'000'000'000);
  static constexpr double kSecondsAnHour = 3600;
};

// Each backup that meets the head counts once (its estimate does not); the
// head is taken as lost at the fourth backup in a row that meets it, and no
// clock counts: one set a day ahead ends nothing, one set back dates the
// first sighting (kept for the words) anew and keeps the backups counted.
TEST_F(UnreadableHeadRecordTest, TheWaitCountsBackupsAndNoClockEndsIt) {
  struct Step {
    const char* name;
    double hoursAfterStart;
    bool backup;  // false: the estimate before a backup
    int jobs;
    bool lost;
  };
  const Step steps[] = {
      {"the first estimate", 0, false, 0, false},
      {"the first backup", 0, true, 1, false},
      {"the second backup, its clock a day ahead", 25, true, 2, false},
      {"the third backup's estimate, a day ahead", 25, false, 2, false},
      {"the third backup, its clock two days ahead", 49, true, 3, false},
      {"the fourth backup, its clock set back before the first", -2, true, 4, true},
  };
  Date first = start;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const Date now = start.addingSeconds(step.hoursAfterStart * kSecondsAnHour);
    auto seen = record.note(head, now, step.backup);
    VOG_ASSERT_OK(seen);
    if (now < first) first = now;
    EXPECT_EQ(seen->first, first);
    EXPECT_EQ(seen->jobs, step.jobs);
    EXPECT_EQ(UnreadableHeadRecord::takenAsLost(*seen), step.lost);
  }
  // Another head starts the count again.
  auto other = record.note(std::string(40, 'b') + "Y", start, true);
  VOG_ASSERT_OK(other);
  EXPECT_EQ(other->jobs, 1);
}

// A record of the earlier three-line form counts one backup; a damaged one
// says nothing (the head counts as first seen now), and names no head.
TEST_F(UnreadableHeadRecordTest, AnEarlierFormCountsOneBackupAndADamagedOneNothing) {
  test::writeFile(record.path(), fmt::format("unreadable head 1\n{}\n{}\n", head, 1'900'000'000));
  auto seen = record.firstSeen(head);
  VOG_ASSERT_OK(seen);
  ASSERT_TRUE(seen->has_value());
  EXPECT_EQ((*seen)->first, Date::fromSeconds(1'900'000'000));
  EXPECT_EQ((*seen)->jobs, 1);
  auto named = record.recordedHead();
  VOG_ASSERT_OK(named);
  EXPECT_EQ(*named, std::optional<std::string>(head));
  auto next = record.note(head, start, true);
  VOG_ASSERT_OK(next);
  EXPECT_EQ(next->jobs, 2);

  for (const std::string& damaged :
       {std::string("unreadable head 2\n") + head + "\n1900000000\n", "unreadable head 2\n" + head + "\nsoon\n3\n",
        "unreadable head 2\n" + head + "\n1900000000\n-1\n", std::string("not a record")}) {
    SCOPED_TRACE(damaged);
    test::writeFile(record.path(), damaged);
    auto none = record.firstSeen(head);
    VOG_ASSERT_OK(none);
    EXPECT_FALSE(none->has_value());
    auto nothing = record.recordedHead();
    VOG_ASSERT_OK(nothing);
    EXPECT_FALSE(nothing->has_value());
    auto fresh = record.note(head, start, true);
    VOG_ASSERT_OK(fresh);
    EXPECT_EQ(fresh->first, start);
    EXPECT_EQ(fresh->jobs, 1);
  }
  VOG_ASSERT_OK(record.clear());
  auto cleared = record.recordedHead();
  VOG_ASSERT_OK(cleared);
  EXPECT_FALSE(cleared->has_value());
}

}  // namespace
}  // namespace vog
