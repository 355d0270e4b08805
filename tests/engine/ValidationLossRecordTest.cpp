// The record of what validations found missing: counted in validations
// and backups, never in time, what the next backup stores again, and the
// records of earlier forms (dated objects, the head alone) or damaged ones
// read for what they say.
#include "engine/ValidationLossRecord.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "groundwork/shared/CacheOwnership.h"
#include "repository/StorageTestSupport.h"
#include "support/ResultAssertions.h"
#include "support/TestFiles.h"

namespace vog {
namespace {

class ValidationLossRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { CacheOwnership::shared().setUID(::getuid(), ::getgid()); }

  test::ScratchLibrary library;
  const ValidationLossRecord record{test::kTargetUUID, test::kComputerUUID, test::kBucketUUID};
  const std::string head = std::string(40, 'h');
  const std::string a = std::string(40, 'a');
  const std::string b = std::string(40, 'b');
};

// Validations and backups in turn: an object is held over (the chain may
// be rewritten without it) only once an earlier validation found it
// missing, each one since did too, and a backup ran after the first; an
// object found again leaves the record and counts anew; the next backup is
// asked to store again only what no backup has tried since it was found.
TEST_F(ValidationLossRecordTest, AnObjectIsHeldOverOnlyAfterAnEarlierValidationAndABackup) {
  struct Step {
    const char* name;
    bool backup;
    std::set<std::string> missing;  // what the validation finds missing
    std::size_t firstFoundNow;
    std::size_t awaitingBackup;
    std::set<std::string> toStoreAgain;  // after the step
  };
  const Step steps[] = {
      {"the first validation", false, {a}, 1, 0, {a}},
      {"another, as soon after as any clock says", false, {a}, 0, 1, {a}},
      {"a backup", true, {}, 0, 0, {}},
      {"a validation finds a and b", false, {a, b}, 1, 0, {b}},
      {"a validation finds b only: a leaves", false, {b}, 0, 1, {b}},
      {"a backup", true, {}, 0, 0, {}},
      {"a validation finds a again and b", false, {a, b}, 1, 0, {a}},
      {"a backup", true, {}, 0, 0, {}},
      {"a validation finds b only: held over", false, {b}, 0, 0, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.backup) {
      VOG_ASSERT_OK(record.noteBackup());
    } else {
      auto evidence = record.note(head, step.missing);
      VOG_ASSERT_OK(evidence);
      EXPECT_EQ(evidence->firstFoundNow, step.firstFoundNow);
      EXPECT_EQ(evidence->awaitingBackup, step.awaitingBackup);
      EXPECT_EQ(evidence->heldOver(), step.firstFoundNow == 0 && step.awaitingBackup == 0);
    }
    auto again = record.objectsToStoreAgain();
    VOG_ASSERT_OK(again);
    EXPECT_EQ(*again, step.toStoreAgain);
  }
  VOG_ASSERT_OK(record.clear());
  auto none = record.objectsToStoreAgain();
  VOG_ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  VOG_EXPECT_OK(record.noteBackup()) << "a backup without a record writes none";
  EXPECT_FALSE(std::filesystem::exists(record.path()));
}

// A record of the form that dated each object counts each as found by one
// validation with no backup since (a clock's date counts for nothing); one
// that named the head alone names no object; a damaged one, or one whose
// counts it never wrote, counts every object as found now.
TEST_F(ValidationLossRecordTest, RecordsOfEarlierFormsAndDamagedOnesAreReadForWhatTheySay) {
  struct Row {
    const char* name;
    std::string text;
    std::set<std::string> toStoreAgain;
    std::size_t firstFoundNow;  // when a validation then finds a missing
  };
  const std::vector<Row> rows = {
      {"dated objects", fmt::format("validation losses 2\n{}\n{} 1000\n", head, a), {a}, 0},
      {"the head alone", fmt::format("unreadable head 1\n{}Y\n1000\n", head), {}, 1},
      {"damaged", fmt::format("validation losses 3\n{}\n1 0\n{} 1\n", head, a), {}, 1},
      {"counts it never wrote", fmt::format("validation losses 3\n{}\n1 0\n{} 5 0\n", head, a), {}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::writeFile(record.path(), row.text);
    auto again = record.objectsToStoreAgain();
    VOG_ASSERT_OK(again);
    EXPECT_EQ(*again, row.toStoreAgain);
    auto evidence = record.note(head, {a});
    VOG_ASSERT_OK(evidence);
    EXPECT_EQ(evidence->firstFoundNow, row.firstFoundNow);
    EXPECT_FALSE(evidence->heldOver());
  }
}

}  // namespace
}  // namespace vog
