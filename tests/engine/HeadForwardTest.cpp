// A folder's head only moves forward: a backup writes it only over the head
// it started from, and only to a commit that descends from that head. Which
// commit is newer is told by parents alone, never by reflog names, commit
// dates or the clock. Each test backs a folder up at moto behind the fault
// front, serves one kind of false answer about the head (an older version,
// a 404, a listing that leaves entries out, a damaged write), and judges the
// outcome by the head's chain as read afterwards and by the independent
// reader, which restores every commit made by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/CommitterFaultFixture.h"
#include "repository/ReflogEntry.h"
#include "support/TestFiles.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHeadPath = "/refs/heads/master$";
constexpr int kAlways = 100000;
constexpr double kMinute = 60;
constexpr double kHour = 3600;
constexpr double kDay = 24 * kHour;

// A rule for the head's reads: the first `times` reads, or those after the
// first (the estimate's) where `afterFirst`.
nlohmann::json headReads(const std::string& fault, int times, bool afterFirst) {
  nlohmann::json rule = {{"method", "GET"}, {"path", kHeadPath}, {"fault", fault}, {"times", times}};
  if (afterFirst) rule["after"] = {{"method", "GET"}, {"path", kHeadPath}};
  return rule;
}

// Reads of the head answer 404 until the head is written; those after it
// are served as they are, so that a job that does write its head can read
// it back.
nlohmann::json::array_t headLostUntilWritten() {
  return {{{"method", "GET"},
           {"path", kHeadPath},
           {"fault", "pass"},
           {"times", kAlways},
           {"after", {{"method", "PUT"}, {"path", kHeadPath}}}},
          {{"method", "GET"}, {"path", kHeadPath}, {"fault", "not_found"}, {"times", kAlways}}};
}

class HeadForwardTest : public FolderHistoryTest {
 protected:
  // Commit dates at each job's offset of the clock, as a computer whose
  // clock is off dates its commits.
  void datedCommits() {
    prepareJob = [](Committer& committer, double offset) {
      committer.setCommitDateForTesting([offset] { return Date::now().addingSeconds(offset); });
    };
  }
  nlohmann::json reflogListingLeavesOut(const std::string& keys) const {
    return {{"method", "GET"},
            {"path", "[?&]prefix=[^&]*logs"},
            {"fault", "omit_keys"},
            {"keys", keys},
            {"times", kAlways}};
  }
  nlohmann::json treesListingLeavesPacksOut(int times) const {
    const std::string trees = *folder->bucketUUID() + "-trees";
    return {{"method", "GET"},
            {"path", "[?&]prefix=[^&]*" + trees},
            {"fault", "omit_keys"},
            {"keys", trees + "/[0-9a-f]{40}\\.pack$"},
            {"times", times}};
  }
  // The reflog's entries straight from the destination (no rules in the
  // way), oldest first.
  std::vector<ReflogEntry> reflog() {
    std::vector<ReflogEntry> entries;
    auto repo = openRepo();
    if (!repo) return entries;
    auto ids = repo->doze().reflogEntryIdsForBucketUUID(*folder->bucketUUID());
    EXPECT_TRUE(ids.has_value()) << ids.error().description();
    if (!ids) return entries;
    for (const std::string& id : *ids) {
      auto plist = repo->doze().reflogEntryWithId(id, *folder->bucketUUID());
      EXPECT_TRUE(plist.has_value()) << id << ": " << plist.error().description();
      if (!plist) continue;
      auto entry = ReflogEntry::create(id, *plist);
      EXPECT_TRUE(entry.has_value()) << id << ": " << entry.error().description();
      if (entry) entries.push_back(std::move(*entry));
    }
    std::sort(entries.begin(), entries.end(),
              [](const ReflogEntry& a, const ReflogEntry& b) { return std::stoll(a.reflogId()) < std::stoll(b.reflogId()); });
    return entries;
  }
  // A commit that no head change told of (a job that failed after storing
  // it), made from the source as it is now.
  void keepSourceAs(const std::string& commit) {
    const fs::path copy = scratch.path() / fmt::format("snapshot-{}", sources.size());
    ASSERT_NO_FATAL_FAILURE(test::copyFolder(source, copy));
    sources[commit] = copy;
    commits.push_back(commit);
  }
  // Which of the job's reads of the head (1 for the first) met a fault
  // first; 0 where none did. Read before faultsServed clears the log.
  int firstFaultedHeadRead() const {
    int read = 0;
    for (const nlohmann::json& request : proxy->requests()) {
      if (request["method"] != "GET" || !std::regex_search(request["path"].get<std::string>(), std::regex(kHeadPath))) {
        continue;
      }
      ++read;
      if (!request["fault"].is_null()) return read;
    }
    return 0;
  }
  // The head's chain holds every commit a head change named, newest first,
  // and nothing else.
  void expectChainOfEveryHead(const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(chain(), std::vector<std::string>(commits.rbegin(), commits.rend()));
  }
};

// ---- One false answer at the head read that opens a backup -----------------

struct HeadReadRow {
  const char* name;
  enum class Fault {
    OpeningReadNamesTheParent,         // the backup's opening read answers c2, once
    OpeningReadNotFoundReflogUnlisted,  // a 404 there, and the reflog's listing leaves every entry out
    AbsentTwiceNewestEntryUnlisted,     // 404 there and at the read after it; c3's entry left out of listings
    EstimateReadNamesTheParent,         // the estimate's read answers c2, once
    OpeningReadNotFound,                // a 404 there, once
  } fault;
  // The clock's offsets as c1, c2 and c3 were made (their commit dates too).
  std::array<double, 3> clockOffsets;
  enum class Job4 { BacksUp, KeepsHistory } job4;
};

void PrintTo(const HeadReadRow& row, std::ostream* os) { *os << row.name; }

class HeadReadFaultTest : public HeadForwardTest, public ::testing::WithParamInterface<HeadReadRow> {};

// A folder backed up three times (c3 alone holds only3.bin); job 4, with a
// new file to store, meets one false answer about the head as it begins,
// everything else whole. A read older than the head this computer wrote
// last is a late answer: the backup goes on from c3, its own head. A head
// that reads as
// absent is no reason to start a chain anew or to go on from an older
// commit, whatever the reflog's listing shows and whatever the commits'
// dates say: c3 stays in the chain. A false answer to the estimate alone
// changes nothing.
TEST_P(HeadReadFaultTest, ABackupWritesItsHeadOnlyOverTheHeadItBeganFrom) {
  using Fault = HeadReadRow::Fault;
  const HeadReadRow& row = GetParam();
  static int runs = 0;
  datedCommits();
  ASSERT_NO_FATAL_FAILURE(
      threeBackups(fmt::format("headread-{}", ++runs), bytesFromString("one"), row.clockOffsets));
  const std::vector<std::string> three = {commits[2], commits[1], commits[0]};
  const std::vector<ReflogEntry> entries = reflog();
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_EQ(entries.back().newHeadBlobKey().sha1(), commits[2]);

  test::writeFile(source / "four.txt", bytesFromString("four"));
  proxy->faultsServed();  // the log from here on is job 4's
  nlohmann::json rules;
  int faultedRead = 2;  // the backup's own opening read; the estimate's comes first
  switch (row.fault) {
    case Fault::OpeningReadNamesTheParent:
      rules = {headReads("stale", 1, true)};
      rules[0]["back"] = 1;
      break;
    case Fault::OpeningReadNotFoundReflogUnlisted:
      rules = {headReads("not_found", 1, true), reflogListingLeavesOut("refs/logs/master/")};
      break;
    case Fault::AbsentTwiceNewestEntryUnlisted:
      rules = {headReads("not_found", 2, true),
               reflogListingLeavesOut("refs/logs/master/" + entries.back().reflogId() + "$")};
      break;
    case Fault::EstimateReadNamesTheParent:
      rules = {headReads("stale", 1, false)};
      rules[0]["back"] = 1;
      faultedRead = 1;
      break;
    case Fault::OpeningReadNotFound: rules = {headReads("not_found", 1, true)}; break;
  }
  proxy->setRules(rules);
  const auto headMoves = owner.headChanges.size();
  auto job4 = run("commit");
  EXPECT_EQ(firstFaultedHeadRead(), faultedRead);
  const auto served = proxy->faultsServed();
  proxy->setRules(nlohmann::json::array());
  EXPECT_FALSE(served.empty());

  switch (row.job4) {
    case HeadReadRow::Job4::BacksUp:
      ASSERT_TRUE(job4.has_value()) << job4.error().description();
      ASSERT_EQ(owner.succeeded.size(), 1u);
      ASSERT_NO_FATAL_FAILURE(snapshot());
      EXPECT_EQ(commits.size(), 4u);
      break;
    case HeadReadRow::Job4::KeepsHistory:
      // Whether it backs up or waits, c3 stays.
      if (owner.headChanges.size() > headMoves) {
        ASSERT_NO_FATAL_FAILURE(snapshot());
      }
      break;
  }
  expectChainOfEveryHead("after the faulty job");
  expectEveryCommitWhole("after the faulty job");

  // A clean job goes on from the head there.
  test::writeFile(source / "five.txt", bytesFromString("five"));
  ASSERT_NO_FATAL_FAILURE(backUp());
  ASSERT_GE(commits.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(commits.begin(), commits.begin() + 3),
            (std::vector<std::string>{three[2], three[1], three[0]}));
  expectChainOfEveryHead("after a clean job");
  expectEveryCommitWhole("after a clean job");
}

INSTANTIATE_TEST_SUITE_P(
    Reads, HeadReadFaultTest,
    ::testing::Values(
        HeadReadRow{"OpeningReadNamesTheParent", HeadReadRow::Fault::OpeningReadNamesTheParent, {},
                    HeadReadRow::Job4::BacksUp},
        HeadReadRow{"OpeningReadNotFoundAndReflogListedEmpty", HeadReadRow::Fault::OpeningReadNotFoundReflogUnlisted,
                    {}, HeadReadRow::Job4::KeepsHistory},
        HeadReadRow{"HeadAbsentTwiceParentMadeTenMinutesAhead", HeadReadRow::Fault::AbsentTwiceNewestEntryUnlisted,
                    {0, 10 * kMinute, 0}, HeadReadRow::Job4::KeepsHistory},
        HeadReadRow{"HeadAbsentTwiceParentMadeTwoDaysAhead", HeadReadRow::Fault::AbsentTwiceNewestEntryUnlisted,
                    {0, 2 * kDay, 0}, HeadReadRow::Job4::KeepsHistory},
        HeadReadRow{"HeadAbsentTwiceHeadMadeTwoHoursBehind", HeadReadRow::Fault::AbsentTwiceNewestEntryUnlisted,
                    {0, 0, -2 * kHour}, HeadReadRow::Job4::KeepsHistory},
        HeadReadRow{"EstimateReadNamesTheParent", HeadReadRow::Fault::EstimateReadNamesTheParent, {},
                    HeadReadRow::Job4::BacksUp},
        HeadReadRow{"OpeningReadNotFoundOnce", HeadReadRow::Fault::OpeningReadNotFound, {},
                    HeadReadRow::Job4::BacksUp}),
    [](const ::testing::TestParamInfo<HeadReadRow>& info) { return std::string(info.param.name); });

// ---- Answers right after the head write ------------------------------------

struct AfterWriteRow {
  const char* name;
  enum class Fault {
    ReadBackNamesTheParentAfterALostHead,  // the head absent until written; the read-back then names c3 once
    SaltNotFoundTwiceAfterTheWrite,        // the salt's two reads after the head write answer 404
  } fault;
};

void PrintTo(const AfterWriteRow& row, std::ostream* os) { *os << row.name; }

class AfterHeadWriteTest : public HeadForwardTest, public ::testing::WithParamInterface<AfterWriteRow> {};

// Job 4 writes its head and meets a false answer right after: a read-back
// of the head that names the new head's own parent is a stale answer and is
// waited for, not told as another set-up's head, even where the job began
// from a head that read as absent; a salt that reads as absent twice right
// after the head write is no salt race. The job backs up and c4 follows c3.
TEST_P(AfterHeadWriteTest, AStaleOrAbsentAnswerRightAfterTheHeadWriteFailsNothing) {
  using Fault = AfterWriteRow::Fault;
  const AfterWriteRow& row = GetParam();
  static int runs = 0;
  ASSERT_NO_FATAL_FAILURE(threeBackups(fmt::format("afterwrite-{}", ++runs), bytesFromString("one")));
  test::writeFile(source / "four.txt", bytesFromString("four"));
  const nlohmann::json afterHeadWrite = {{"method", "PUT"}, {"path", kHeadPath}};
  nlohmann::json::array_t rules;
  switch (row.fault) {
    case Fault::ReadBackNamesTheParentAfterALostHead:
      rules = {{{"method", "GET"}, {"path", kHeadPath}, {"fault", "stale"}, {"times", 1}, {"after", afterHeadWrite}}};
      for (const nlohmann::json& rule : headLostUntilWritten()) rules.push_back(rule);
      break;
    case Fault::SaltNotFoundTwiceAfterTheWrite:
      rules = {{{"method", "GET"},
                {"path", fmt::format("/{}/salt$", test::kComputerUUID)},
                {"fault", "not_found"},
                {"times", 2},
                {"after", afterHeadWrite}}};
      break;
  }
  proxy->setRules(rules);
  auto job4 = run("commit");
  const auto served = proxy->faultsServed();
  proxy->setRules(nlohmann::json::array());
  EXPECT_EQ(served.count(row.fault == Fault::SaltNotFoundTwiceAfterTheWrite ? "not_found" : "stale"), 1u)
      << ::testing::PrintToString(served);
  ASSERT_TRUE(job4.has_value()) << job4.error().description()
                                << (owner.failed.empty() ? "" : ": " + owner.failed[0].second.description());
  ASSERT_EQ(owner.succeeded.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(snapshot());
  EXPECT_EQ(commits.size(), 4u);
  expectChainOfEveryHead("after the job");
  expectEveryCommitWhole("after the job");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AfterHeadWriteTest,
    ::testing::Values(
        AfterWriteRow{"ReadBackNamesTheParentAfterALostHead", AfterWriteRow::Fault::ReadBackNamesTheParentAfterALostHead},
        AfterWriteRow{"SaltNotFoundTwiceAfterTheWrite", AfterWriteRow::Fault::SaltNotFoundTwiceAfterTheWrite}),
    [](const ::testing::TestParamInfo<AfterWriteRow>& info) { return std::string(info.param.name); });

// ---- A lost head put right from the heads known by name ---------------------

// Job A's head write was refused, so the head stayed at c3 and A's commit
// was never a backup: no head write took it and no reflog entry names it.
// Then another set-up of this computer (job B) moved the head on from c3 to
// its own commit, whose reflog entry was refused. Then the head reads as
// absent. The backup goes on at once from the newest head known by name
// (B's, which this computer's record took), never from A's commit, and the
// chain keeps every backup; a cleanup then deletes nothing any backup holds.
TEST_F(HeadForwardTest, ALostHeadGoesOnAtOnceFromTheNewestHeadKnownByName) {
  ASSERT_NO_FATAL_FAILURE(threeBackups("headforward-twotips", bytesFromString("one")));

  // Job A: its head write refused; then another set-up of this computer
  // (without this one's record of the heads it wrote) makes job B.
  test::writeFile(source / "a.txt", bytesFromString("line a"));
  proxy->setRules({{{"method", "PUT"}, {"path", kHeadPath}, {"fault", "forbidden"}, {"times", kAlways}}});
  auto jobA = run("commit");
  EXPECT_EQ(proxy->faultsServed()["forbidden"], 1);
  proxy->setRules(nlohmann::json::array());
  ASSERT_FALSE(jobA.has_value());
  ASSERT_EQ(reflog().size(), 3u);
  const std::string tipA = lastHeadWrittenHere();
  ASSERT_EQ(tipA.size(), 40u);
  ASSERT_EQ(chain(), (std::vector<std::string>{commits[2], commits[1], commits[0]}));
  fs::remove(headsWrittenHere().path());

  // Job B: the head moves on from c3; its reflog entry is refused.
  fs::remove(source / "a.txt");
  test::writeFile(source / "b.txt", bytesFromString("line b"));
  proxy->setRules({{{"method", "PUT"}, {"path", "/refs/logs/master/"}, {"fault", "forbidden"}, {"times", kAlways}}});
  ASSERT_NO_FATAL_FAILURE(backUp());
  proxy->setRules(nlohmann::json::array());
  const std::string tipB = commits.back();
  ASSERT_EQ(reflog().size(), 3u);
  ASSERT_EQ(chain(), (std::vector<std::string>{tipB, commits[2], commits[1], commits[0]}));

  // The head lost: the next backup goes on from B's at once.
  test::writeFile(source / "c.txt", bytesFromString("after the loss"));
  proxy->setRules(headLostUntilWritten());
  auto job = run("commit");
  proxy->setRules(nlohmann::json::array());
  ASSERT_TRUE(job.has_value()) << job.error().description()
                               << (owner.failed.empty() ? "" : ": " + owner.failed[0].second.description());
  ASSERT_EQ(owner.succeeded.size(), 1u);
  ASSERT_NO_FATAL_FAILURE(snapshot());
  expectChainOfEveryHead("after the lost head");
  ASSERT_EQ(owner.warnings.size(), 1u);
  EXPECT_NE(owner.warnings[0].second.find(fmt::format("commit {}, and the head names this backup now", tipB)),
            std::string::npos)
      << owner.warnings[0].second;
  EXPECT_EQ(owner.warnings[0].second.find(tipA), std::string::npos) << owner.warnings[0].second;

  auto cleanup = run("cleanup");
  ASSERT_TRUE(cleanup.has_value()) << cleanup.error().description();
  expectEveryCommitWhole("after the cleanup");
}

// ---- A lost head while every listing leaves the trees packs out -------------

// The head reads as absent and the trees packs are left out of every
// listing, so no commit of the folder can be read. The backup goes on at
// once from this computer's own last head by name, reading every file: no
// history begun anew, no wait, whatever the clock says.
TEST_F(HeadForwardTest, ALostHeadWhoseCommitsCannotBeListedGoesOnByNameAtOnce) {
  ASSERT_NO_FATAL_FAILURE(threeBackups("headforward-clockahead", bytesFromString("one")));
  test::writeFile(source / "four.txt", bytesFromString("four"));
  nlohmann::json::array_t rules = headLostUntilWritten();
  rules.push_back(treesListingLeavesPacksOut(kAlways));
  proxy->setRules(rules);
  auto job = run("commit", kDay);
  proxy->setRules(nlohmann::json::array());
  ASSERT_TRUE(job.has_value()) << job.error().description()
                               << (owner.failed.empty() ? "" : ": " + owner.failed[0].second.description());
  ASSERT_NO_FATAL_FAILURE(snapshot());
  expectChainOfEveryHead("after the lost head");
  expectEveryCommitWhole("after the lost head");
}

// ---- A job that fails before its data is stored -----------------------------

// Job 4's data pack is refused (403), or its writer is stopped between its
// two packs: its commit must reach no trees pack, for a commit whose data is
// stored nowhere would be a backup a later job goes on from. Then the head
// is lost, on a computer without this one's record of the heads it wrote:
// the next backups go on from c3, and the independent reader restores every
// commit of the chain.
TEST_F(HeadForwardTest, AJobWhoseDataPackFailsLeavesNoCommitToGoOnFrom) {
  ASSERT_NO_FATAL_FAILURE(threeBackups("headforward-nodata", bytesFromString("one")));
  test::writeFile(source / "four.bin", test::noiseBytes(200'000, 4, 66));
  proxy->setRules({{{"method", "PUT"}, {"path", "-blobs/[0-9a-f]{40}\\.pack$"}, {"fault", "forbidden"},
                    {"times", kAlways}}});
  auto job4 = run("commit");
  proxy->setRules(nlohmann::json::array());
  ASSERT_FALSE(job4.has_value());
  auto repo = openRepo();
  ASSERT_NE(repo, nullptr);
  auto tips = repo->heldCommitTips();
  ASSERT_TRUE(tips.has_value()) << tips.error().description();
  ASSERT_EQ(tips->tips().size(), 1u);
  EXPECT_EQ(tips->tips()[0].sha1, commits[2]) << "a commit whose data is stored nowhere reached a trees pack";

  fs::remove(headsWrittenHere().path());
  proxy->setRules(headLostUntilWritten());
  ASSERT_NO_FATAL_FAILURE(backUp());
  proxy->setRules(nlohmann::json::array());
  EXPECT_EQ(chain(), (std::vector<std::string>{commits[3], commits[2], commits[1], commits[0]}));
  expectEveryCommitWhole("after the lost head");
}

// ---- A job's own head write damaged on the way -----------------------------

// Every head write of job 4 arrives damaged (the proxy flips a byte of the
// body; the server checks no digest of it), so the job fails with the head
// at rest damaged. This computer wrote that head itself and its commit is
// held, and nothing else descends from it: the next honest job puts the
// head right at once, on top of job 4's commit, and the chain keeps every
// commit.
TEST_F(HeadForwardTest, AJobsOwnDamagedHeadWriteIsPutRightByTheNextJobAtOnce) {
  ASSERT_NO_FATAL_FAILURE(threeBackups("headforward-ownwrite", bytesFromString("one")));
  test::writeFile(source / "four.txt", bytesFromString("four"));
  proxy->setRules({{{"method", "PUT"}, {"path", kHeadPath}, {"fault", "damage_body"}, {"times", kAlways}}});
  auto job4 = run("commit");
  EXPECT_GE(proxy->faultsServed()["damage_body"], 1);
  proxy->setRules(nlohmann::json::array());
  ASSERT_FALSE(job4.has_value());
  EXPECT_TRUE(owner.succeeded.empty());
  // No move was made: no reflog entry; this computer's record names it.
  ASSERT_EQ(reflog().size(), 3u);
  const std::string written = lastHeadWrittenHere();
  ASSERT_EQ(written.size(), 40u);
  ASSERT_NO_FATAL_FAILURE(keepSourceAs(written));

  test::writeFile(source / "five.txt", bytesFromString("five"));
  ASSERT_NO_FATAL_FAILURE(backUp());
  expectChainOfEveryHead("after the honest job");
  expectEveryCommitWhole("after the honest job");
}

// ---- A stream of jobs with false answers about the head ---------------------

// One false answer about the head for a job of the stream, or none.
struct HeadAnswer {
  const char* words;
  const char* fault;  // the proxy's fault
  int times;
  enum class Reads { First, AfterFirst, AfterWrite } reads;
  int back;  // for "stale": how many versions back
};

// Which reads may answer falsely: never the backup's opening read and the
// read just before its head write both (a head that reads as the same older
// commit twice in a row cannot be told from the head itself by one job).
const std::array<HeadAnswer, 8> kHeadAnswers = {{
    {"none", nullptr, 0, HeadAnswer::Reads::First, 0},
    {"the estimate's read names the parent", "stale", 1, HeadAnswer::Reads::First, 1},
    {"the estimate's and the opening read name the parent", "stale", 2, HeadAnswer::Reads::First, 1},
    {"the opening read names the parent", "stale", 1, HeadAnswer::Reads::AfterFirst, 1},
    {"the opening read names the grandparent", "stale", 1, HeadAnswer::Reads::AfterFirst, 2},
    {"the opening read and the next answer 404", "not_found", 2, HeadAnswer::Reads::AfterFirst, 0},
    {"the opening read answers 404", "not_found", 1, HeadAnswer::Reads::AfterFirst, 0},
    {"the read-back answers the old head twice", "stale", 2, HeadAnswer::Reads::AfterWrite, 0},
}};

// A stream of backups of one folder, each job meeting at random one false
// answer about the head, 404s on reflog entries and listings of the trees
// packs and of the reflog that leave entries out. Whatever a job does, its
// head moves only forward: after every job the head's chain still holds
// every commit that was ever the head; every fifth job and at the end, each
// reflog entry that is not a rewrite moves the head to a descendant of the
// head it moved from (the independent reader walks the parents), and every
// commit made restores by itself. Three streams of ten jobs; the seed is
// printed, VOG_HEAD_STREAM_SEED sets others.
class HeadAnswerStreamTest : public HeadForwardTest, public ::testing::WithParamInterface<int> {};

TEST_P(HeadAnswerStreamTest, ARandomStreamOfFalseHeadAnswersNeverMovesAHeadBack) {
  std::uint32_t seed = 20260611;
  if (const char* chosen = std::getenv("VOG_HEAD_STREAM_SEED")) seed = static_cast<std::uint32_t>(std::stoul(chosen));
  seed += static_cast<std::uint32_t>(GetParam());
  std::cout << "head answer stream seed " << seed << "\n";
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };

  ASSERT_NO_FATAL_FAILURE(threeBackups(fmt::format("headforward-stream-{}", GetParam()), bytesFromString("one")));
  std::set<std::string> entriesSeen;
  for (const ReflogEntry& entry : reflog()) entriesSeen.insert(entry.reflogId());
  std::vector<std::string> heads(commits.begin(), commits.end());
  int backedUp = 0;
  constexpr int kJobs = 10;
  // Commits made since the independent reader last looked at them.
  std::vector<std::string> unchecked;
  for (int job = 1; job <= kJobs; ++job) {
    test::writeFile(source / fmt::format("f{}.txt", job), bytesFromString(fmt::format("job {}", job)));
    if (job % 4 == 0) fs::remove(source / fmt::format("f{}.txt", job - 3));

    const HeadAnswer& answer = kHeadAnswers[random() % kHeadAnswers.size()];
    nlohmann::json rules = nlohmann::json::array();
    std::string words = answer.words;
    if (answer.fault) {
      nlohmann::json rule = headReads(answer.fault, answer.times, answer.reads == HeadAnswer::Reads::AfterFirst);
      if (answer.reads == HeadAnswer::Reads::AfterWrite) rule["after"] = {{"method", "PUT"}, {"path", kHeadPath}};
      if (answer.back) rule["back"] = answer.back;
      rules.push_back(rule);
    }
    if (chance(25)) {
      const int times = 1 + static_cast<int>(random() % 3);
      rules.push_back({{"method", "GET"}, {"path", "/refs/logs/master/[0-9]+$"}, {"fault", "not_found"}, {"times", times}});
      words += fmt::format("; {} reflog entry reads answer 404", times);
    }
    if (chance(20)) {
      const int times = 1 + static_cast<int>(random() % 2);
      rules.push_back(treesListingLeavesPacksOut(times));
      words += fmt::format("; {} trees listings leave the packs out", times);
    }
    if (chance(25)) {
      rules.push_back(reflogListingLeavesOut("refs/logs/master/"));
      words += "; reflog listings leave every entry out";
    }
    SCOPED_TRACE(fmt::format("job {}: {}", job, words));
    proxy->setRules(rules);
    const auto headMoves = owner.headChanges.size();
    auto ran = run("commit");
    proxy->faultsServed();
    proxy->setRules(nlohmann::json::array());
    if (ran) ++backedUp;

    // What this job stored and named: its reflog entries' new heads and its
    // head moves, all made from the source as it is now.
    std::vector<std::string> made;
    for (const ReflogEntry& entry : reflog()) {
      if (!entriesSeen.insert(entry.reflogId()).second) continue;
      const std::string named = entry.newHeadBlobKey().sha1();
      if (!sources.contains(named) && std::ranges::find(made, named) == made.end()) made.push_back(named);
    }
    for (auto change = owner.headChanges.begin() + static_cast<std::ptrdiff_t>(headMoves);
         change != owner.headChanges.end(); ++change) {
      const std::string to = change->to.sha1();
      if (!sources.contains(to) && std::ranges::find(made, to) == made.end()) made.push_back(to);
      if (std::ranges::find(heads, to) == heads.end()) heads.push_back(to);
    }
    for (const std::string& commit : made) ASSERT_NO_FATAL_FAILURE(keepSourceAs(commit));
    unchecked.insert(unchecked.end(), made.begin(), made.end());

    const std::vector<std::string> now = chain();
    for (const std::string& head : heads) {
      ASSERT_NE(std::ranges::find(now, head), now.end())
          << "commit " << head << ", once the head, is no longer in its chain: " << ::testing::PrintToString(now);
    }
    // The independent reader every fifth job, on what was made since.
    if (job % 5 == 0 && !unchecked.empty()) {
      if (auto fails = headHistoryFails(unchecked)) FAIL() << *fails;
      unchecked.clear();
    }
  }
  // Enough jobs moved the head for the stream to say something.
  std::cout << fmt::format("{} of {} jobs backed up\n", backedUp, kJobs);
  EXPECT_GE(backedUp, kJobs / 4);
  if (auto fails = headHistoryFails(commits)) FAIL() << "at the end: " << *fails;
}

// Three streams of ten jobs, each an entry of its own.
INSTANTIATE_TEST_SUITE_P(Parts, HeadAnswerStreamTest, ::testing::Range(0, 3));

// ---- A lost head and a listing that lags behind a repack -----------------

// The trees pack set's objects at the destination, straight from moto, by
// path.
std::map<std::string, Bytes> treesPackObjectsAt(int motoPort, const std::string& bucket,
                                                const std::string& folderUUID) {
  std::map<std::string, Bytes> objects;
  const Target direct = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", motoPort, bucket));
  auto s3 = direct.s3();
  EXPECT_TRUE(s3.has_value());
  if (!s3) return objects;
  auto paths = (*s3)->pathsWithPrefix(
      fmt::format("/{}/{}/packsets/{}-trees/", bucket, test::kComputerUUID, folderUUID), nullptr);
  EXPECT_TRUE(paths.has_value()) << paths.error().description();
  if (!paths) return objects;
  for (const std::string& path : *paths) {
    auto data = (*s3)->dataAtPath(path, static_cast<TargetConnectionDelegate*>(nullptr));
    EXPECT_TRUE(data.has_value()) << path << ": " << data.error().description();
    if (data) objects[path] = std::move(*data);
  }
  return objects;
}

// Job 4's trees pack takes the place of the older one (it holds c1 to c4).
// Job 5 meets a listing that lags behind that: it shows the older pack,
// still readable, and not job 4's; and the head reads as absent at every
// read until the job writes one. The packs show one line, whose tip is c3,
// while the reflog holds the move from c3 to c4. Going on from c3 and
// writing over the absent head would leave c4, a head, off the chain.
TEST_F(HeadForwardTest, ALostHeadWithAListingThatLagsBehindARepackKeepsTheNewestHeadInTheChain) {
  ASSERT_NO_FATAL_FAILURE(threeBackups("review-lostnewest", bytesFromString("one")));
  const std::map<std::string, Bytes> before = treesPackObjectsAt(moto->port(), bucket, *folder->bucketUUID());
  test::writeFile(source / "four.txt", bytesFromString("four"));
  ASSERT_NO_FATAL_FAILURE(backUp());
  const std::map<std::string, Bytes> after4 = treesPackObjectsAt(moto->port(), bucket, *folder->bucketUUID());
  std::vector<std::string> added;
  for (const auto& [path, data] : after4) {
    if (!before.contains(path)) added.push_back(fs::path(path).stem().string());
  }
  ASSERT_FALSE(added.empty());
  // What the lagging listing shows: the pack set as it was before job 4.
  {
    const Target direct = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto->port(), bucket));
    auto s3 = direct.s3();
    VOG_ASSERT_OK(s3);
    for (const auto& [path, data] : before) {
      if (!after4.contains(path)) {
        VOG_ASSERT_OK((*s3)->putData(data, path, nullptr));
      }
    }
  }
  const std::vector<std::string> four = {commits[3], commits[2], commits[1], commits[0]};
  ASSERT_EQ(chain(), four);

  test::writeFile(source / "five.txt", bytesFromString("five"));
  nlohmann::json::array_t rules = headLostUntilWritten();
  const std::string trees = *folder->bucketUUID() + "-trees";
  std::string addedNames;
  for (const std::string& name : added) addedNames += (addedNames.empty() ? "" : "|") + name;
  rules.push_back({{"method", "GET"},
                   {"path", "[?&]prefix=[^&]*" + trees},
                   {"fault", "omit_keys"},
                   {"keys", trees + "/(" + addedNames + ")\\.(pack|index)$"},
                   {"times", kAlways}});
  proxy->setRules(rules);
  const auto headMoves = owner.headChanges.size();
  auto job5 = run("commit");
  proxy->faultsServed();
  proxy->setRules(nlohmann::json::array());
  if (owner.headChanges.size() > headMoves) {
    ASSERT_NO_FATAL_FAILURE(snapshot());
  }
  const std::vector<std::string> after = chain();
  EXPECT_NE(std::ranges::find(after, commits[3]), after.end())
      << "c4, the head, was cut off the chain (the job " << (job5 ? "succeeded" : "failed")
      << "): " << ::testing::PrintToString(after);
  if (auto fails = headHistoryFails({})) {
    ADD_FAILURE() << *fails;
  }
  expectEveryCommitWhole("after the job");
}

// The head reads as absent as job 4 begins (the packs show one line, whose
// tip is c3), so it goes on from c3 at once. While it walks, a racing
// writer (another set-up backing the same folder up) moves the head on from
// c3 to a commit of its own, in a pack job 4 never listed. Job 4's commit
// does not descend from that head: writing over it would cut it off.
TEST_F(HeadForwardTest, ABackupGoingOnFromATipDoesNotWriteOverAHeadARacingWriterMovedOn) {
  ASSERT_NO_FATAL_FAILURE(threeBackups("review-racinglost", bytesFromString("one")));
  test::writeFile(source / "four.txt", bytesFromString("four"));
  std::optional<std::string> raced;
  owner.refuseStatus = [&](const std::string& message) {
    if (raced || !message.starts_with("Finishing backup of")) return false;
    auto other = openRepo();
    if (!other) return false;
    auto tipKey = BlobKey::createWithSHA1(commits[2], StorageType::S3, true, false);
    VOG_EXPECT_OK(tipKey);
    auto tip = other->commitForBlobKey(*tipKey);
    VOG_EXPECT_OK(tip);
    if (!tip) return false;
    auto stored = other->putCommit(Commit(*tip, *tipKey));
    VOG_EXPECT_OK(stored);
    if (!stored) return false;
    VOG_EXPECT_OK(other->setHeadBlobKey(*stored, false));
    raced = stored->sha1();
    return false;
  };
  proxy->setRules(headLostUntilWritten());
  auto job4 = run("commit");
  proxy->faultsServed();
  proxy->setRules(nlohmann::json::array());
  owner.refuseStatus = nullptr;
  ASSERT_TRUE(raced.has_value()) << "the racing writer never ran";
  const std::vector<std::string> after = chain();
  EXPECT_NE(std::ranges::find(after, *raced), after.end())
      << "the racing writer's head " << *raced << " was cut off the chain (job 4 "
      << (job4 ? "succeeded" : "failed") << "): " << ::testing::PrintToString(after);
  EXPECT_NE(std::ranges::find(after, commits[2]), after.end()) << ::testing::PrintToString(after);
}

// ---- Checkpoints in a backup that ends with the tree it began from --------

// Job 4 stores four.txt and cannot read two.txt (its old node is kept and
// its failure recorded in c4). Job 5 meets the same failure and nothing
// else changed: the recorded failure makes it walk the whole folder, it
// stores a checkpoint after every entry, and its final tree is c4's. The
// backup keeps c4 as the head (or makes a commit on top of it) and
// succeeds: a checkpoint of the job's own is no head it may not go back
// over to the complete commit the checkpoint hangs off.
TEST_F(HeadForwardTest, ABackupWithCheckpointsThatChangesNothingSucceeds) {
  ASSERT_NO_FATAL_FAILURE(threeBackups("review-checkpointsame", bytesFromString("one")));
  const std::string unreadable = (source / "two.txt").string();
  bool checkpoints = false;
  prepareJob = [&](Committer& committer, double) {
    committer.setLstatForTesting([unreadable](const char* path, struct stat* st) {
      if (unreadable == path) {
        errno = EACCES;
        return -1;
      }
      return ::lstat(path, st);
    });
    if (checkpoints) committer.setCheckpointThresholdsForTesting(0, -1);
  };
  test::writeFile(source / "four.txt", bytesFromString("four"));
  ASSERT_NO_FATAL_FAILURE(backUp());
  ASSERT_EQ(commits.size(), 4u);

  checkpoints = true;
  const auto headMoves = owner.headChanges.size();
  auto job5 = run("commit");
  ASSERT_GT(owner.headChanges.size(), headMoves) << "no checkpoint was stored";
  EXPECT_TRUE(job5.has_value()) << job5.error().description()
                                << (owner.failed.empty() ? "" : ": " + owner.failed[0].second.description());
  EXPECT_EQ(owner.succeeded.size(), 1u);
  const std::vector<std::string> after = chain();
  ASSERT_FALSE(after.empty());
  auto repo = openRepo();
  ASSERT_NE(repo, nullptr);
  auto head = repo->headBlobKey();
  VOG_ASSERT_OK(head);
  auto commit = repo->commitForBlobKey(*head);
  VOG_ASSERT_OK(commit);
  EXPECT_TRUE(commit->isComplete()) << "the head is left at a checkpoint: " << ::testing::PrintToString(after);
  EXPECT_NE(std::ranges::find(after, commits[3]), after.end()) << ::testing::PrintToString(after);
}

// A checkpoint is never a parent: the history check takes a move from one as
// a move from the complete commit below it, and from nothing in a folder's
// first backup, whose checkpoints have no complete commit below them. Backups
// that store a checkpoint after every entry, the first one among them, pass
// it; a move that leaves that complete commit out of the chain still fails
// it (the late-head tests).
TEST_F(HeadForwardTest, BackupsThatStoreCheckpointsPassTheHistoryCheck) {
  prepareJob = [](Committer& committer, double) { committer.setCheckpointThresholdsForTesting(0, -1); };
  ASSERT_NO_FATAL_FAILURE(threeBackups("review-checkpointhistory", bytesFromString("one")));
  ASSERT_GT(owner.headChanges.size(), commits.size()) << "no checkpoint was stored";
  if (auto fails = headHistoryFails(commits)) FAIL() << *fails;
}

// ---- What an ordinary backup pays for the rule -------------------------------

// A backup with nothing false in the way reads the head no more often than
// it did before its move was checked (the estimate, the opening read, the
// read right before the write, the read back: the move to a new head no
// longer reads it first to see whether it already names it), and reads no
// trees pack to find the folder's lines; an unchanged backup reads it twice.
TEST_F(HeadForwardTest, AnOrdinaryBackupReadsTheHeadNoMoreOftenAndNoTreesPack) {
  ASSERT_NO_FATAL_FAILURE(threeBackups("review-cost", bytesFromString("one")));
  test::writeFile(source / "four.txt", bytesFromString("four"));
  proxy->faultsServed();
  ASSERT_NO_FATAL_FAILURE(backUp());
  const std::string trees = *folder->bucketUUID() + "-trees";
  EXPECT_EQ(proxy->requestsMatching("GET", kHeadPath), 4);
  EXPECT_EQ(proxy->requestsMatching("GET", trees + "/[0-9a-f]{40}\\.pack$"), 0);
  proxy->faultsServed();
  ASSERT_NO_FATAL_FAILURE(backUp());
  EXPECT_EQ(proxy->requestsMatching("GET", kHeadPath), 2);
  EXPECT_EQ(proxy->requestsMatching("GET", trees + "/[0-9a-f]{40}\\.pack$"), 0);
  proxy->faultsServed();
}

}  // namespace
}  // namespace vog
