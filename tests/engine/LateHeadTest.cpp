// A server whose reads of a folder's head lag behind its writes: for N
// seconds after a head write, a read answers the head before it, every time
// (sticky) or at random (reads that reach a replica that has or has not
// caught up). Packs, indexes, listings and reflog entries are whole and
// current. No backup that succeeded, or that was stopped after its head
// write, may leave the folder's chain: not for jobs run back to back, not
// for a stop then a run at once. A read older than a head this computer
// wrote is a late answer, never a move. Judged after every job by the
// independent check of the reflog (each move a descendant of the head the
// entry before it moved to) and the independent reader at the head, and by
// the head's chain holding every backup made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/CommitterFaultFixture.h"

namespace vog {
namespace {

constexpr const char* kHeadPath = "/refs/heads/master$";
constexpr int kAlways = 100000;

// The lag rule for every head write: reads within `seconds` answer the head
// before it, each with probability `chance` (1: every one).
nlohmann::json lagAfterHeadWrites(double seconds, double chance, std::uint32_t seed) {
  nlohmann::json rule = {
      {"method", "PUT"}, {"path", kHeadPath}, {"fault", "lag"}, {"seconds", seconds}, {"times", kAlways}};
  if (chance < 1) {
    rule["chance"] = chance;
    rule["seed"] = seed;
  }
  return rule;
}

class LateHeadTest : public FolderHistoryTest {
 protected:
  // How one job ended, and what it cost.
  struct Outcome {
    bool succeeded = false;
    bool headWritten = false;  // a PUT of the head reached the server
    std::string error;
    double waitedSeconds = 0;  // the waits the repository asked for
  };

  // One backup with a change to store; with `stopAfterHeadWrite`, the job
  // is stopped as soon as its head write has reached the server.
  Outcome backUpWithChange(int n, bool stopAfterHeadWrite) {
    test::writeFile(source / fmt::format("file-{}.txt", n), bytesFromString(fmt::format("change {}", n)));
    Outcome outcome;
    auto headPuts = [this] {
      int puts = 0;
      for (const nlohmann::json& request : proxy->requests()) {
        // A PUT the front refused never reached the server.
        if (request["method"] == "PUT" && request["fault"] != "forbidden" &&
            std::regex_search(request["path"].get<std::string>(), std::regex(kHeadPath))) {
          ++puts;
        }
      }
      return puts;
    };
    const int putsBefore = headPuts();
    prepareJob = [&, putsBefore](Committer& committer, double offset) {
      RepoClock clock;
      clock.sleep = [&outcome](std::chrono::milliseconds ms) { outcome.waitedSeconds += ms.count() / 1000.0; };
      clock.now = [offset] { return Date::now().addingSeconds(offset); };
      if (stopAfterHeadWrite) clock.stopRequested = [&, putsBefore] { return headPuts() > putsBefore; };
      committer.setRepoClockForTesting(clock);
    };
    const auto movesBefore = owner.headChanges.size();
    auto job = run("commit");
    prepareJob = nullptr;
    outcome.succeeded = job.has_value() && owner.succeeded.size() == 1;
    outcome.headWritten = headPuts() > putsBefore;
    if (!job) outcome.error = job.error().description();
    if (!owner.failed.empty()) outcome.error = owner.failed[0].second.description();
    // The backup this job made, where it made one the head: told by its
    // head change, or (stopped after the write) by this computer's record.
    std::string made;
    if (owner.headChanges.size() > movesBefore) {
      made = owner.headChanges.back().to.sha1();
    } else if (stopAfterHeadWrite && outcome.headWritten) {
      made = lastHeadWrittenHere();
    }
    if (!made.empty() && !sources.contains(made)) {
      const fs::path copy = scratch.path() / fmt::format("snapshot-{}", sources.size());
      int status = -1;
      test::runCommand(fmt::format("cp -a '{}' '{}' 2>&1", source.string(), copy.string()), &status);
      EXPECT_EQ(status, 0);
      sources[made] = copy;
      commits.push_back(made);
    }
    return outcome;
  }

  // Every backup made is in the head's chain (read straight from moto, past
  // the lag), the reflog moves only forward, and the newest backup restores
  // as its folder was.
  void expectEveryBackupKept(const std::string& when) {
    SCOPED_TRACE(when);
    std::vector<std::string> held;
    if (auto fails = headHistoryFails({commits.back()}, &held)) ADD_FAILURE() << *fails;
    for (const std::string& commit : commits) {
      EXPECT_NE(std::ranges::find(held, commit), held.end()) << "backup " << commit << " left the chain";
    }
  }
};

// Jobs back to back, and a stop right after the head write then a run at
// once, with the window sticky and random: every job backs up (a stopped
// one's head stays in the chain, and the run after it goes on from it),
// none fails as "moved since this backup began", none blames another
// set-up, and none waits for the late reads.
TEST_F(LateHeadTest, BackToBackAndAStopThenARunAtOnceKeepEveryBackup) {
  ASSERT_NO_FATAL_FAILURE(threeBackups("lateheads-rows", bytesFromString("one")));
  struct Row {
    const char* name;
    double seconds;
    double chance;
  };
  int n = 0;
  for (const Row& row : {Row{"sticky, 30 s", 30, 1}, Row{"random, 30 s", 30, 0.5}}) {
    SCOPED_TRACE(row.name);
    proxy->setRules(nlohmann::json::array({lagAfterHeadWrites(row.seconds, row.chance, 7)}));
    for (int job = 0; job < 3; ++job) {
      const Outcome stopped = backUpWithChange(++n, true);
      EXPECT_TRUE(stopped.headWritten);
      EXPECT_FALSE(stopped.succeeded);
      const Outcome rerun = backUpWithChange(++n, false);
      EXPECT_TRUE(rerun.succeeded) << rerun.error;
      EXPECT_EQ(rerun.error.find("moved since"), std::string::npos) << rerun.error;
      EXPECT_EQ(rerun.error.find("another set-up"), std::string::npos) << rerun.error;
      EXPECT_EQ(rerun.waitedSeconds, 0) << "a backup waited for late reads of its head";
      ASSERT_NO_FATAL_FAILURE(expectEveryBackupKept(fmt::format("after stop and run {}", job)));
    }
    for (int job = 0; job < 4; ++job) {
      const Outcome outcome = backUpWithChange(++n, false);
      EXPECT_TRUE(outcome.succeeded) << outcome.error;
      EXPECT_EQ(outcome.waitedSeconds, 0) << "a backup waited for late reads of its head";
    }
    ASSERT_NO_FATAL_FAILURE(expectEveryBackupKept("after jobs back to back"));
    proxy->setRules(nlohmann::json::array());
  }
}

// A head read older than the one this computer wrote is written over only
// as the destination holds it. Set back at rest (a read that is no late
// answer at all): the write over this computer's version is refused, and
// the one over the version read goes forward from there. A second set-up of
// this computer moved the head on after this one's head write was refused:
// reads that still show the head before both cut nothing of the other
// set-up's, whatever this computer's record says.
TEST_F(LateHeadTest, AnOlderReadIsWrittenOverOnlyAsTheDestinationHoldsIt) {
  ASSERT_NO_FATAL_FAILURE(threeBackups("lateheads-older", bytesFromString("one")));
  writeHeadAtRest(commits[1] + "Y");
  const Outcome afterSetBack = backUpWithChange(1, false);
  EXPECT_TRUE(afterSetBack.succeeded) << afterSetBack.error;
  ASSERT_NO_FATAL_FAILURE(expectEveryBackupKept("after the head was set back at rest"));

  // This set-up's head write is refused; then set-up Y backs up.
  proxy->setRules(nlohmann::json::array(
      {{{"method", "PUT"}, {"path", kHeadPath}, {"fault", "forbidden"}, {"times", kAlways}}}));
  const Outcome refused = backUpWithChange(2, false);
  proxy->setRules(nlohmann::json::array());
  EXPECT_FALSE(refused.succeeded);
  const Target targetY = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto->port(), bucket),
                                          "B0B0B0B0-1111-2222-3333-444444444444");
  VOG_ASSERT_OK(targetY.setSecret("secret", {}));
  VOG_ASSERT_OK(test::Provisioner(targetY, test::kComputerUUID).storeEncryptionPassword(kCommitterPassword));
  test::writeFile(source / "y.txt", bytesFromString("y"));
  RecordingOwner ownerY;
  VOG_ASSERT_OK(runBackupJob(targetY, ownerY));
  ASSERT_EQ(ownerY.headChanges.size(), 1u);
  const std::string y = ownerY.headChanges.back().to.sha1();
  const fs::path copy = scratch.path() / "snapshot-y";
  int status = -1;
  test::runCommand(fmt::format("cp -a '{}' '{}' 2>&1", source.string(), copy.string()), &status);
  ASSERT_EQ(status, 0);
  sources[y] = copy;
  commits.push_back(y);

  // This set-up's next backups meet three reads that show the head before Y's.
  proxy->setRules(nlohmann::json::array(
      {{{"method", "GET"}, {"path", kHeadPath}, {"fault", "stale"}, {"back", 1}, {"times", 3}}}));
  // It may fail (the head did move, by Y), but writes nothing over Y's.
  (void)backUpWithChange(3, false);
  proxy->setRules(nlohmann::json::array());
  ASSERT_NO_FATAL_FAILURE(expectEveryBackupKept("after the late reads"));
  const Outcome next = backUpWithChange(4, false);
  EXPECT_TRUE(next.succeeded) << next.error;
  ASSERT_NO_FATAL_FAILURE(expectEveryBackupKept("after the next backup"));
}

// A stream of at least 100 jobs with the window as the only fault: each job
// meets a window of 1 to 120 s, sticky or random, and is either an
// ordinary backup or one stopped right after its head write. After every
// job, every backup made is in the chain and the independent checks pass.
// The figures (cuts, silent cuts, "moved since" failures, waits) are
// printed; VOG_LATE_HEAD_SEED picks another stream.
TEST_F(LateHeadTest, AStreamOfAHundredJobsWithLateHeadReadsCutsNoBackup) {
  std::uint32_t seed = 20261217;
  if (const char* chosen = std::getenv("VOG_LATE_HEAD_SEED")) seed = static_cast<std::uint32_t>(std::stoul(chosen));
  std::cout << "late head stream seed " << seed << "\n";
  std::mt19937 random(seed);
  ASSERT_NO_FATAL_FAILURE(threeBackups("lateheads-stream", bytesFromString("one")));
  constexpr int kJobs = 100;
  int succeeded = 0;
  int stopped = 0;
  int movedFailures = 0;
  int otherFailures = 0;
  double waited = 0;
  for (int job = 0; job < kJobs; ++job) {
    const double seconds = std::uniform_int_distribution<int>(1, 120)(random);
    const bool sticky = std::bernoulli_distribution(0.5)(random);
    const bool stop = std::bernoulli_distribution(0.25)(random);
    proxy->setRules(
        nlohmann::json::array({lagAfterHeadWrites(seconds, sticky ? 1.0 : 0.5, seed + static_cast<std::uint32_t>(job))}));
    const Outcome outcome = backUpWithChange(job, stop);
    waited += outcome.waitedSeconds;
    if (outcome.succeeded) {
      ++succeeded;
    } else if (stop && outcome.headWritten) {
      ++stopped;
    } else if (outcome.error.find("moved since") != std::string::npos) {
      ++movedFailures;
    } else {
      ++otherFailures;
      ADD_FAILURE() << "job " << job << " failed: " << outcome.error;
    }
    ASSERT_NO_FATAL_FAILURE(expectEveryBackupKept(fmt::format("after job {}", job)));
    if (HasFailure()) break;
  }
  proxy->setRules(nlohmann::json::array());
  std::cout << fmt::format("late head stream: {} jobs, {} backed up, {} stopped after the head write, {} failed as "
                           "moved, {} failed otherwise, {} backups made, every one in the chain; waits asked for: "
                           "{:.0f} s\n",
                           kJobs, succeeded, stopped, movedFailures, otherFailures, commits.size(), waited);
  EXPECT_EQ(movedFailures, 0);
  EXPECT_EQ(waited, 0);
}

}  // namespace
}  // namespace vog
