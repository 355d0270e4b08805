// A backup that exits 0 leaves the destination's head naming its commit, and
// every job goes on from the newest head known by name: the head it reads,
// or a newer one this computer wrote and the destination took, whether or
// not its commit can be read now. Each test backs a folder up at moto
// behind the fault front: a job killed or failed around its head write, a
// server whose replicas lag as a whole (the head, listings and deleted keys
// shown as they were, for a window counted on the test's own clock, so that
// no real second is waited), a listing that leaves the trees pack out, a
// head lost after a job left a commit no head names, two backups back to
// back within a lag. Judged after every job
// by the head's chain as read straight from moto, and by the independent
// check of the reflog and reader at the head.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "destinations/TargetConnection.h"
#include "engine/CommitterFaultFixture.h"
#include "groundwork/shared/FSStat.h"
#include "repository/ReflogEntry.h"
#include "repository/UserAndComputer.h"
#include "support/TestFiles.h"

namespace vog {
namespace {

constexpr const char* kHeadPath = "/refs/heads/master$";
constexpr const char* kReflogPath = "/refs/logs/master/";
constexpr int kAlways = 100000;

class LateHeadTest : public FolderHistoryTest {
 protected:
  // How one job ended.
  struct Outcome {
    bool succeeded = false;
    bool headWritten = false;  // a PUT of the head reached the server
    std::string error;
    std::vector<std::string> warnings;
    // The commit this job made the head ("" none).
    std::string made;
  };

  int headPuts() const {
    int puts = 0;
    for (const nlohmann::json& request : proxy->requests()) {
      // A PUT the front refused never reached the server.
      const bool refused = request["fault"].is_string() &&
                           (request["fault"] == "forbidden" || request["fault"] == "precondition_failed" ||
                            request["fault"] == "not_found" || request["fault"] == "internal_error");
      if (request["method"] == "PUT" && !refused &&
          std::regex_search(request["path"].get<std::string>(), std::regex(kHeadPath))) {
        ++puts;
      }
    }
    return puts;
  }

  // One backup, with a change to store where `n` is given; with
  // `stopAfterHeadWrite`, the job is stopped as soon as its head write has
  // reached the server. A backup that succeeds, or is stopped after its head
  // write, is one the chain must keep from then on.
  Outcome backUpOnce(std::optional<int> n, bool stopAfterHeadWrite = false) {
    if (n) test::writeFile(source / fmt::format("file-{}.txt", *n), bytesFromString(fmt::format("change {}", *n)));
    Outcome outcome;
    const int putsBefore = headPuts();
    if (stopAfterHeadWrite) {
      prepareJob = [&, putsBefore](Committer& committer, double) {
        RepoClock clock;
        clock.sleep = [this](std::chrono::milliseconds ms) { elapse(static_cast<double>(ms.count()) / 1000); };
        clock.stopRequested = [&, putsBefore] { return headPuts() > putsBefore; };
        committer.setRepoClockForTesting(clock);
      };
    }
    const auto movesBefore = owner.headChanges.size();
    auto job = run("commit");
    prepareJob = nullptr;
    outcome.succeeded = job.has_value() && owner.succeeded.size() == 1;
    outcome.headWritten = headPuts() > putsBefore;
    if (!job) outcome.error = job.error().description();
    if (!owner.failed.empty()) outcome.error = owner.failed[0].second.description();
    for (const auto& [uuid, warning] : owner.warnings) outcome.warnings.push_back(warning);
    if (owner.headChanges.size() > movesBefore) {
      outcome.made = owner.headChanges.back().to.sha1();
    } else if (outcome.succeeded) {
      // Nothing changed: the head it found (or wrote again) is its backup.
      outcome.made = currentHead();
    } else if (stopAfterHeadWrite && outcome.headWritten) {
      outcome.made = lastHeadWrittenHere();
    }
    if ((outcome.succeeded || (stopAfterHeadWrite && outcome.headWritten)) && !outcome.made.empty()) {
      keep(outcome.made);
    }
    return outcome;
  }

  // The head as moto holds it, past every lag ("" none).
  std::string currentHead() {
    auto repo = openRepoAtMoto();
    if (!repo) return {};
    auto head = repo->headBlobKey();
    return head ? head->sha1() : std::string();
  }

  // A repository over moto itself, not the front.
  // (A destination of its own, so that its caches are none of the jobs'.)
  std::unique_ptr<Repo> openRepoAtMoto() {
    const Target at = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto->port(), bucket),
                                       "D1D1D1D1-0000-4000-8000-000000000001");
    EXPECT_TRUE(at.setSecret("secret", {}).has_value());
    const Bucket direct(at, folder->bucketUUID(), folder->bucketName(), folder->computerUUID(), folder->localPath(),
                        folder->localMountPoint(), folder->storageType());
    auto repo = Repo::create(direct, kCommitterPassword, false, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(repo.has_value()) << repo.error().description();
    return repo ? std::move(*repo) : nullptr;
  }

  // A backup the chain must keep, with the folder as it made it.
  void keep(const std::string& commit) {
    if (sources.contains(commit)) return;
    const fs::path copy = scratch.path() / fmt::format("snapshot-{}", sources.size());
    test::copyFolder(source, copy);
    sources[commit] = copy;
    commits.push_back(commit);
  }

  // The head's chain as read straight from moto (no lag, no fault).
  std::vector<std::string> chainAtMoto() {
    auto repo = openRepoAtMoto();
    return repo ? headChain(*repo) : std::vector<std::string>();
  }

  // Every backup kept so far is in the head's chain, and the head is the
  // newest of them: the cheap check after every job.
  void expectChainKeepsEveryBackup(const std::string& when) {
    SCOPED_TRACE(when);
    const std::vector<std::string> chain = chainAtMoto();
    ASSERT_FALSE(chain.empty());
    ASSERT_FALSE(commits.empty());
    EXPECT_EQ(chain.front(), commits.back()) << "the head is not the newest backup";
    for (const std::string& commit : commits) {
      EXPECT_NE(std::ranges::find(chain, commit), chain.end()) << "backup " << commit << " left the chain";
    }
  }

  // The independent checks: the reflog only moves forward, the chain read by
  // the independent reader holds every backup, and the head restores as the
  // folder was when it was made.
  void expectIndependentChecksPass(const std::string& when) {
    SCOPED_TRACE(when);
    std::vector<std::string> held;
    if (auto fails = headHistoryFails({commits.back()}, &held)) ADD_FAILURE() << *fails;
    for (const std::string& commit : commits) {
      EXPECT_NE(std::ranges::find(held, commit), held.end()) << "backup " << commit << " left the chain";
    }
  }

  // A backup in a child process, killed with SIGKILL once the front holds
  // the request `rule` matches (before it reaches moto with "hold_until",
  // after moto answered it with "hold_answer_until").
  void backUpKilledAt(nlohmann::json rule, const char* hold, int n) {
    test::writeFile(source / fmt::format("file-{}.txt", n), bytesFromString(fmt::format("change {}", n)));
    const fs::path release = scratch.path() / fmt::format("release-{}", ++kills);
    rule[hold] = release.string();
    rule["times"] = 1;
    proxy->setRules(nlohmann::json::array({rule}));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // On a thread of its own: its connections are its own, not the ones
      // the parent keeps open (an answer the front sends there after the
      // kill would reach the parent's next request).
      std::thread([this] { (void)run("commit"); }).join();
      ::_exit(0);
    }
    const fs::path waiting = release.string() + ".waiting";
    const auto deadline = std::chrono::steady_clock::now() + test::kPeerTimeout;
    while (!fs::exists(waiting) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    test::writeFile(release, bytesFromString(""));
    proxy->setRules(nlohmann::json::array());
    ASSERT_TRUE(fs::exists(waiting)) << "the job never reached the request held";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the job ended before the kill";
  }

  void deleteHeadAtRest() {
    const Target direct = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto->port(), bucket));
    auto s3 = direct.s3();
    VOG_ASSERT_OK(s3);
    VOG_ASSERT_OK((*s3)->deletePath(
        fmt::format("/{}/{}/bucketdata/{}/refs/heads/master", bucket, test::kComputerUUID, *folder->bucketUUID()),
        nullptr));
  }

  // This computer's information and the folder's configuration as moto
  // holds them, past every lag: this computer's own, and a configuration
  // that decrypts and names the folder's mount point.
  void expectMetadataWholeAtMoto(const std::string& when) {
    SCOPED_TRACE(when);
    const Target at = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto->port(), bucket),
                                       "D1D1D1D1-0000-4000-8000-000000000001");
    VOG_ASSERT_OK(at.setSecret("secret", {}));
    auto connection = at.newConnection();
    VOG_ASSERT_OK(connection);
    auto info = (*connection)->computerInfoForComputerUUID(test::kComputerUUID, nullptr);
    VOG_ASSERT_OK(info);
    EXPECT_EQ(*info, UserAndComputer().toXMLData());
    auto configuration = Bucket::bucketWithTarget(at, **connection, test::kComputerUUID, *folder->bucketUUID(),
                                                  kCommitterPassword, false, nullptr);
    VOG_ASSERT_OK(configuration);
    auto mountPoint = FSStat().mountPointForPath(source.string());
    VOG_ASSERT_OK(mountPoint);
    EXPECT_EQ(configuration->localMountPoint(), *mountPoint);
  }

  void deleteComputerInfoAtRest() {
    const Target direct = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto->port(), bucket));
    auto s3 = direct.s3();
    VOG_ASSERT_OK(s3);
    VOG_ASSERT_OK((*s3)->deletePath(fmt::format("/{}/{}/computerinfo", bucket, test::kComputerUUID), nullptr));
  }

  // This computer's caches for the destination, as on a new computer.
  void forgetCaches() { fs::remove_all(library.cache() / target->targetUUID() / test::kComputerUUID); }

  static bool tellsOfAnotherWriter(const std::string& text) {
    return text.find("another set-up") != std::string::npos || text.find("moved since") != std::string::npos ||
           text.find("changed each time") != std::string::npos;
  }

  // A bucket of this test's own: moto serves every test of the program, and
  // the instances of a parameterised test share their name but for "/N".
  static std::string bucketOfThisTest(const std::string& prefix) {
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? prefix : prefix + "-" + name.substr(slash + 1);
  }

  int kills = 0;
};

// Kill points and failures around the head write, the last request of
// every backup: the backups that follow, of the folder as the faulty job
// read it, each exit 0 and leave the head naming a commit that holds it.
struct HeadWriteFault {
  const char* name;
  nlohmann::json rule;
  const char* hold;  // "hold_until", "hold_answer_until", or nullptr: no kill, the rule alone
};

void PrintTo(const HeadWriteFault& fault, std::ostream* os) { *os << fault.name; }

class HeadWriteFaultTest : public LateHeadTest, public ::testing::WithParamInterface<HeadWriteFault> {};

TEST_P(HeadWriteFaultTest, TheNextBackupsWriteTheHeadOfTheFolderAsTheyReadIt) {
  const HeadWriteFault& fault = GetParam();
  ASSERT_NO_FATAL_FAILURE(threeBackups(bucketOfThisTest("headwrite-faults"), bytesFromString("one")));
  const std::string before = commits.back();
  if (fault.hold) {
    ASSERT_NO_FATAL_FAILURE(backUpKilledAt(fault.rule, fault.hold, 4));
  } else {
    test::writeFile(source / "file-4.txt", bytesFromString("change 4"));
    nlohmann::json rule = fault.rule;
    rule["times"] = kAlways;
    proxy->setRules(nlohmann::json::array({rule}));
    auto job = run("commit");
    proxy->setRules(nlohmann::json::array());
    EXPECT_FALSE(job.has_value() && owner.failed.empty()) << "the head write failed, yet the job succeeded";
  }
  // The folder as the faulty job read it, unchanged since: each later job
  // exits 0 and the head holds the change.
  for (int job = 0; job < 3; ++job) {
    const Outcome outcome = backUpOnce(std::nullopt);
    ASSERT_TRUE(outcome.succeeded) << "job " << job << ": " << outcome.error;
    EXPECT_NE(currentHead(), before) << "the head still names the backup before the change";
    ASSERT_NO_FATAL_FAILURE(expectChainKeepsEveryBackup(fmt::format("after job {}", job)));
  }
  ASSERT_NO_FATAL_FAILURE(expectIndependentChecksPass("after the jobs that followed"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HeadWriteFaultTest,
    ::testing::Values(HeadWriteFault{"killed before the head write reached the server",
                                     {{"method", "PUT"}, {"path", kHeadPath}, {"fault", "forbidden"}},
                                     "hold_until"},
                      HeadWriteFault{"killed after the server took the head write, before its answer",
                                     {{"method", "PUT"}, {"path", kHeadPath}, {"fault", "pass"}},
                                     "hold_answer_until"},
                      HeadWriteFault{"killed at the reflog entry after the head write",
                                     {{"method", "PUT"}, {"path", kReflogPath}, {"fault", "forbidden"}},
                                     "hold_until"},
                      HeadWriteFault{"the head write refused",
                                     {{"method", "PUT"}, {"path", kHeadPath}, {"fault", "forbidden"}},
                                     nullptr},
                      HeadWriteFault{"the head write answered with server errors",
                                     {{"method", "PUT"}, {"path", kHeadPath}, {"fault", "internal_error"}},
                                     nullptr}),
    [](const auto& info) { return std::to_string(info.index); });

// A server whose replicas lag as a whole behind every write (15 s of the
// test's clock): jobs back to back, a stop right after the head write then
// a run at once, an unchanged folder at once, and a job after the window:
// every job backs up, none is told as a move or another set-up, and no
// backup leaves the chain. On a server that honours If-Match, one that
// ignores it, and one whose ETags are no MD5s (its heads are written
// plainly); every read lagging, or half of them.
struct ReplicaRow {
  const char* name;
  nlohmann::json rules;
  double chance;
};

void PrintTo(const ReplicaRow& row, std::ostream* os) { *os << row.name; }

class ReplicaLagTest : public LateHeadTest, public ::testing::WithParamInterface<ReplicaRow> {};

TEST_P(ReplicaLagTest, JobsRunAtOnceKeepEveryBackupAndTellNoMove) {
  const ReplicaRow& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(threeBackups(bucketOfThisTest("replica-lag"), bytesFromString("one")));
  proxy->setRules(row.rules);
  proxy->setReplicaLag(15, row.chance, 7);
  int n = 3;
  auto expectBackedUp = [&](const Outcome& outcome, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(outcome.succeeded) << outcome.error;
    EXPECT_FALSE(tellsOfAnotherWriter(outcome.error)) << outcome.error;
    for (const std::string& warning : outcome.warnings) EXPECT_FALSE(tellsOfAnotherWriter(warning)) << warning;
    ASSERT_NO_FATAL_FAILURE(expectChainKeepsEveryBackup(what));
  };
  for (int job = 0; job < 3; ++job) {
    ASSERT_NO_FATAL_FAILURE(expectBackedUp(backUpOnce(++n), fmt::format("job {} back to back", n)));
  }
  for (int stop = 0; stop < 2; ++stop) {
    const Outcome stopped = backUpOnce(++n, true);
    EXPECT_TRUE(stopped.headWritten);
    ASSERT_NO_FATAL_FAILURE(expectBackedUp(backUpOnce(++n), fmt::format("job {} at once after a stop", n)));
  }
  ASSERT_NO_FATAL_FAILURE(expectBackedUp(backUpOnce(std::nullopt), "an unchanged folder at once"));
  elapse(20);
  ASSERT_NO_FATAL_FAILURE(expectBackedUp(backUpOnce(++n), "a job after the window"));
  proxy->setReplicaLag(std::nullopt);
  proxy->setRules(nlohmann::json::array());
  ASSERT_NO_FATAL_FAILURE(expectIndependentChecksPass("at the end"));
}

const nlohmann::json kEtagsNoMD5 = nlohmann::json::array(
    {{{"method", "PUT"}, {"path", "."}, {"fault", "etag_not_md5"}, {"times", kAlways}},
     {{"method", "GET"}, {"path", "."}, {"fault", "etag_not_md5"}, {"in_listings", true}, {"times", kAlways}},
     {{"method", "HEAD"}, {"path", "."}, {"fault", "etag_not_md5"}, {"times", kAlways}}});

INSTANTIATE_TEST_SUITE_P(Servers, ReplicaLagTest,
                         ::testing::Values(ReplicaRow{"honours If-Match", nlohmann::json::array(), 1},
                                           ReplicaRow{"honours If-Match, half the reads lag", nlohmann::json::array(),
                                                      0.5},
                                           ReplicaRow{"ignores If-Match",
                                                      nlohmann::json::array({{{"method", "PUT"},
                                                                              {"path", kHeadPath},
                                                                              {"fault", "ignore_if_match"},
                                                                              {"times", kAlways}}}),
                                                      1},
                                           ReplicaRow{"ETags no MD5s: heads written plainly", kEtagsNoMD5, 1}),
                         [](const auto& info) { return std::to_string(info.index); });

// A server whose replicas lag past every wait of a job (600 s of the test's
// clock), and a folder of many files backed up before: two backups back to
// back, the second while no listing shows the first's packs yet. It goes on
// from the first's commit, read from the trees pack this computer stored
// and keeps a copy of: it estimates only what changed (the 40 files
// settled, a minute old as each job walks) and warns of nothing. Without those copies it reads every file again and says that the
// backup it went on from could not be read (or is not shown yet). Either
// way every backup stays in the chain.
class BackToBackTest : public LateHeadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BackToBackTest, TheSecondReadsOnlyWhatChangedWhileThisComputerHoldsThePackItStored) {
  const bool packCopiesKept = GetParam();
  ASSERT_NO_FATAL_FAILURE(threeBackups(bucketOfThisTest("back-to-back"), bytesFromString("one")));
  std::uint64_t folderBytes = 0;
  for (int i = 0; i < 40; ++i) {
    const Bytes bytes = test::noiseBytes(20'000, static_cast<unsigned>(500 + i), 0);
    test::writeFile(source / fmt::format("many-{}.bin", i), bytes);
    folderBytes += bytes.size();
  }
  // Each job walks a minute after the files it finds were written: their
  // data is settled, and only a change is read.
  const auto walkLater = [this] {
    prepareJob = [](Committer& committer, double) {
      committer.setCommitDateForTesting([] { return Date::now().addingSeconds(60); });
    };
  };
  walkLater();
  ASSERT_TRUE(backUpOnce(std::nullopt).succeeded);
  proxy->setReplicaLag(600);
  walkLater();
  const Outcome first = backUpOnce(1);
  ASSERT_TRUE(first.succeeded) << first.error;
  if (!packCopiesKept) fs::remove_all(library.cache() / target->targetUUID() / test::kComputerUUID / "packsets");

  const std::size_t estimates = owner.totals.size();
  walkLater();
  const Outcome second = backUpOnce(2);
  ASSERT_TRUE(second.succeeded) << second.error;
  const std::uint64_t estimated = std::accumulate(owner.totals.begin() + static_cast<std::ptrdiff_t>(estimates),
                                                  owner.totals.end(), std::uint64_t{0});
  const auto toldUnread = std::ranges::count_if(second.warnings, [](const std::string& warning) {
    return warning.find("could not be read at the destination (damaged or missing there, or not shown there yet)") !=
           std::string::npos;
  });
  if (packCopiesKept) {
    EXPECT_TRUE(second.warnings.empty()) << fmt::format("{}", fmt::join(second.warnings, " | "));
    EXPECT_LT(estimated, folderBytes / 10);
  } else {
    EXPECT_EQ(toldUnread, 1) << fmt::format("{}", fmt::join(second.warnings, " | "));
    EXPECT_GE(estimated, folderBytes);
  }
  ASSERT_NO_FATAL_FAILURE(expectChainKeepsEveryBackup("after the second backup"));
  elapse(700);
  proxy->setReplicaLag(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(expectIndependentChecksPass("after the lag"));
}

INSTANTIATE_TEST_SUITE_P(PackCopies, BackToBackTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("kept") : std::string("lost"); });

// A listing that leaves the folder's trees pack out, at four backups in a
// row: each goes on from the head by name (reading every file), none starts
// the history anew, and the chain holds every backup.
TEST_F(LateHeadTest, AListingThatLeavesTheTreesPackOutAtFourBackupsInARowCutsNothing) {
  ASSERT_NO_FATAL_FAILURE(threeBackups("trees-left-out", bytesFromString("one")));
  const std::string trees = *folder->bucketUUID() + "-trees";
  proxy->setRules(nlohmann::json::array({{{"method", "GET"},
                                          {"path", "[?&]prefix=[^&]*" + trees},
                                          {"fault", "omit_keys"},
                                          {"keys", trees + "/[0-9a-f]{40}\\.pack$"},
                                          {"times", kAlways}}}));
  for (int n = 4; n <= 7; ++n) {
    SCOPED_TRACE(fmt::format("backup {}", n));
    const Outcome outcome = backUpOnce(n);
    ASSERT_TRUE(outcome.succeeded) << outcome.error;
    for (const std::string& warning : outcome.warnings) {
      EXPECT_EQ(warning.find("anew"), std::string::npos) << warning;
    }
    ASSERT_NO_FATAL_FAILURE(expectChainKeepsEveryBackup(fmt::format("after backup {}", n)));
  }
  proxy->setRules(nlohmann::json::array());
  EXPECT_EQ(chainAtMoto().size(), 7u);
  ASSERT_NO_FATAL_FAILURE(expectIndependentChecksPass("at the end"));
}

// A job killed after its trees pack, before its head write, leaves a commit
// that no head write took and no reflog entry names: no backup of the
// folder. The head lost after it, the next backup goes on at once from the
// head that was, with this computer's caches or without them, and tells the
// user so; the killed job's commit is named nowhere.
class LostHeadTest : public LateHeadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LostHeadTest, AHeadLostAfterAKilledJobGoesOnAtOnceFromTheHeadThatWas) {
  const bool cacheKept = GetParam();
  ASSERT_NO_FATAL_FAILURE(threeBackups(bucketOfThisTest("lost-head"), bytesFromString("one")));
  const std::string was = commits.back();
  ASSERT_NO_FATAL_FAILURE(
      backUpKilledAt({{"method", "PUT"}, {"path", kHeadPath}, {"fault", "forbidden"}}, "hold_until", 4));
  ASSERT_NO_FATAL_FAILURE(deleteHeadAtRest());
  if (!cacheKept) forgetCaches();
  const Outcome outcome = backUpOnce(5);
  ASSERT_TRUE(outcome.succeeded) << outcome.error;
  ASSERT_EQ(outcome.warnings.size(), 1u);
  EXPECT_TRUE(outcome.warnings[0].starts_with(fmt::format(
      "the head of folder Docs ({}) was not found at the destination; this backup went on from ", source.string())))
      << outcome.warnings[0];
  EXPECT_NE(outcome.warnings[0].find(fmt::format("commit {}, and the head names this backup now", was)),
            std::string::npos)
      << outcome.warnings[0];
  const std::vector<std::string> chain = chainAtMoto();
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain[1], was);
  ASSERT_NO_FATAL_FAILURE(expectChainKeepsEveryBackup("after the lost head"));
  ASSERT_NO_FATAL_FAILURE(expectIndependentChecksPass("after the lost head"));
}

INSTANTIATE_TEST_SUITE_P(Caches, LostHeadTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("kept") : std::string("lost"); });

// A conditional head write the server refuses, as a 404 once or as 412 to
// every If-Match while its reads show the very version the write named:
// a refused write is never recorded as taken here, and never followed by a
// plain write. Refused once, the job writes over the version it reads
// again and backs up; refused at every write, it fails with words that say
// so, and the head and chain stay as they were, until a job the server
// takes.
TEST_F(LateHeadTest, ARefusedConditionalHeadWriteIsNeverTakenAndNeverFollowedByAPlainWrite) {
  ASSERT_NO_FATAL_FAILURE(threeBackups("refused-conditions", bytesFromString("one")));
  struct Row {
    const char* name;
    const char* fault;
    int times;
  };
  int n = 3;
  for (const Row& row :
       {Row{"404 once", "not_found", 1}, Row{"412 to every If-Match", "precondition_failed", kAlways}}) {
    SCOPED_TRACE(row.name);
    const bool always = row.times == kAlways;
    for (int job = 0; job < 2; ++job) {
      const std::string before = currentHead();
      (void)proxy->faultsServed();
      proxy->setRules(nlohmann::json::array({{{"method", "PUT"},
                                              {"path", kHeadPath},
                                              {"with_header", "If-Match"},
                                              {"fault", row.fault},
                                              {"times", row.times}}}));
      const Outcome outcome = backUpOnce(++n);
      // Every conditional write meets the rule: one it does not is plain.
      const auto plainWrites = std::ranges::count_if(proxy->requests(), [](const nlohmann::json& request) {
        return request["method"] == "PUT" && request["fault"].is_null() &&
               std::regex_search(request["path"].get<std::string>(), std::regex(kHeadPath));
      });
      proxy->setRules(nlohmann::json::array());
      auto heads = headsWrittenHere().heads();
      VOG_ASSERT_OK(heads);
      ASSERT_FALSE(heads->empty());
      if (always) {
        EXPECT_FALSE(outcome.succeeded);
        EXPECT_NE(outcome.error.find("refused this backup's head of folder Docs"), std::string::npos)
            << outcome.error;
        EXPECT_NE(outcome.error.find("or it refuses every conditional write"), std::string::npos) << outcome.error;
        EXPECT_EQ(plainWrites, 0) << "a plain head write followed the refusals";
        EXPECT_EQ(currentHead(), before);
        EXPECT_FALSE(heads->back().taken) << heads->back().head.sha1() << " recorded as taken";
        EXPECT_EQ(chainAtMoto().front(), before);
      } else {
        ASSERT_TRUE(outcome.succeeded) << outcome.error;
        EXPECT_TRUE(heads->back().taken);
        EXPECT_EQ(heads->back().head.sha1(), outcome.made);
        ASSERT_NO_FATAL_FAILURE(expectChainKeepsEveryBackup(fmt::format("after job {}", n)));
      }
    }
  }
  // The server takes conditions again: the next backup goes on from the
  // head, with the change of the refused jobs.
  const Outcome next = backUpOnce(++n);
  ASSERT_TRUE(next.succeeded) << next.error;
  ASSERT_NO_FATAL_FAILURE(expectChainKeepsEveryBackup("after the refusals"));
  ASSERT_NO_FATAL_FAILURE(expectIndependentChecksPass("at the end"));
}

// A head write the server stored whose answer was lost (a 500 after
// storing, a connection reset), or a job stopped right after its head
// write, on a server that honours If-Match and whose replicas then lag
// 60 s behind every write: the retry's refusal proves nothing, and a write
// over the head's own version tells. The job and those right after it exit
// 0, each leaves the head naming its commit, and no backup leaves the
// chain.
struct LostAnswerRow {
  const char* name;
  nlohmann::json rule;  // null: the job is stopped right after its head write
};

void PrintTo(const LostAnswerRow& row, std::ostream* os) { *os << row.name; }

class LostAnswerTest : public LateHeadTest, public ::testing::WithParamInterface<LostAnswerRow> {};

TEST_P(LostAnswerTest, TheBackupStaysInTheChainAndTheJobsAfterItBackUp) {
  const LostAnswerRow& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(threeBackups(bucketOfThisTest("lost-answer"), bytesFromString("one")));
  proxy->setReplicaLag(60);
  int n = 3;
  if (row.rule.is_null()) {
    const Outcome stopped = backUpOnce(++n, true);
    ASSERT_TRUE(stopped.headWritten);
  } else {
    proxy->setRules(nlohmann::json::array({row.rule}));
    const Outcome lost = backUpOnce(++n);
    proxy->setRules(nlohmann::json::array());
    EXPECT_TRUE(lost.succeeded) << lost.error;
    // Stored either way: a backup the chain must keep from now on.
    keep(lastHeadWrittenHere());
  }
  ASSERT_NO_FATAL_FAILURE(expectChainKeepsEveryBackup("after the head write"));
  for (int job = 0; job < 2; ++job) {
    const Outcome outcome = backUpOnce(++n);
    EXPECT_TRUE(outcome.succeeded) << outcome.error;
    EXPECT_FALSE(tellsOfAnotherWriter(outcome.error)) << outcome.error;
    ASSERT_NO_FATAL_FAILURE(expectChainKeepsEveryBackup(fmt::format("after job {} at once", n)));
  }
  elapse(70);
  const Outcome after = backUpOnce(++n);
  EXPECT_TRUE(after.succeeded) << after.error;
  proxy->setReplicaLag(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(expectChainKeepsEveryBackup("after the lag"));
  ASSERT_NO_FATAL_FAILURE(expectIndependentChecksPass("after the lag"));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LostAnswerTest,
    ::testing::Values(
        LostAnswerRow{"500 after storing",
                      {{"method", "PUT"}, {"path", kHeadPath}, {"fault", "answer_lost"}, {"times", 1}}},
        LostAnswerRow{"reset after storing",
                      {{"method", "PUT"}, {"path", kHeadPath}, {"fault", "answer_lost"}, {"reset", true}, {"times", 1}}},
        LostAnswerRow{"stopped after the head write", nullptr}),
    [](const auto& info) { return std::to_string(info.index); });

// Two set-ups of this computer at a server that honours If-Match, one of
// which reads the head 60 s late: B backs up and exits 0; A, which still
// reads the head before B's, is refused at every write over the version it
// reads and fails, writing nothing plainly; once the lag is over A goes on
// from B's backup. B's backup never leaves the chain.
TEST_F(LateHeadTest, ASecondSetUpsBackupIsNeverWrittenOverOnARefusedCondition) {
  ASSERT_NO_FATAL_FAILURE(threeBackups("two-setups-lag", bytesFromString("one")));
  proxy->setReplicaLag(60);
  const Target targetB = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", proxy->port(), bucket),
                                          "B0B0B0B0-1111-2222-3333-555555555555");
  VOG_ASSERT_OK(targetB.setSecret("secret", {}));
  VOG_ASSERT_OK(test::Provisioner(targetB, test::kComputerUUID).storeEncryptionPassword(kCommitterPassword));
  test::writeFile(source / "b.txt", bytesFromString("b"));
  RecordingOwner ownerB;
  ownerB.agreeToRetries = true;
  VOG_ASSERT_OK(runBackupJob(targetB, ownerB));
  ASSERT_EQ(ownerB.succeeded.size(), 1u);
  ASSERT_EQ(ownerB.headChanges.size(), 1u);
  keep(ownerB.headChanges.back().to.sha1());
  ASSERT_NO_FATAL_FAILURE(expectChainKeepsEveryBackup("after B's backup"));

  const Outcome refused = backUpOnce(4);
  EXPECT_FALSE(refused.succeeded);
  EXPECT_FALSE(tellsOfAnotherWriter(refused.error)) << refused.error;
  ASSERT_NO_FATAL_FAILURE(expectChainKeepsEveryBackup("after A's refused backup"));
  elapse(70);
  const Outcome next = backUpOnce(5);
  EXPECT_TRUE(next.succeeded) << next.error;
  proxy->setReplicaLag(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(expectChainKeepsEveryBackup("after the lag"));
  ASSERT_NO_FATAL_FAILURE(expectIndependentChecksPass("at the end"));
}

// This computer's caches lost inside a replica's window, right after a
// backup: the next job cannot know the head the destination took, and may
// write over it; what it says is never another set-up or a move.
TEST_F(LateHeadTest, ACacheLostInsideTheWindowIsNeverToldAsAnotherSetUp) {
  ASSERT_NO_FATAL_FAILURE(threeBackups("cache-lost-in-window", bytesFromString("one")));
  proxy->setReplicaLag(15);
  ASSERT_TRUE(backUpOnce(4).succeeded);
  forgetCaches();
  const Outcome outcome = backUpOnce(5);
  EXPECT_FALSE(tellsOfAnotherWriter(outcome.error)) << outcome.error;
  for (const std::string& warning : outcome.warnings) EXPECT_FALSE(tellsOfAnotherWriter(warning)) << warning;
  proxy->setReplicaLag(std::nullopt);
  elapse(20);
  const Outcome next = backUpOnce(6);
  EXPECT_TRUE(next.succeeded) << next.error;
}

// On a lagging server whose ETags are no MD5s, every write is proven by
// reading it back: a backup waits at most two rounds for the replica (one
// for its data, one for its head), whatever it stores, and however many
// checkpoints its size would make; the folder's first backup too.
TEST_F(LateHeadTest, ALaggingServerWhoseETagsAreNoMD5sCostsABackupAtMostTwoRoundsOfWaits) {
  ASSERT_NO_FATAL_FAILURE(threeBackups("waits", bytesFromString("one")));
  proxy->setRules(kEtagsNoMD5);
  proxy->setReplicaLag(15);
  auto roundsOf = [&](const std::string& what) {
    SCOPED_TRACE(what);
    elapse(60);
    waits.clear();
    const Outcome outcome = backUpOnce(std::nullopt);
    EXPECT_TRUE(outcome.succeeded) << outcome.error;
    // A round begins with its first, shortest wait.
    const auto rounds = std::ranges::count_if(waits, [](double s) { return s > 1.5 && s < 2.5; });
    EXPECT_LE(rounds, 2) << fmt::format("waits: {}", fmt::join(waits, ", "));
    ASSERT_NO_FATAL_FAILURE(expectChainKeepsEveryBackup("after the backup"));
  };
  auto store = [&](int objects, const std::string& name) {
    for (int i = 0; i < objects; ++i) {
      test::writeFile(source / fmt::format("{}-{}.bin", name, i),
                      test::noiseBytes(70'000, static_cast<unsigned>(objects * 100 + i + name.size()), 5));
    }
  };
  for (const int objects : {1, 20}) {
    store(objects, fmt::format("big-{}", objects));
    ASSERT_NO_FATAL_FAILURE(roundsOf(fmt::format("{} objects stored", objects)));
  }
  // Checkpoints every 100 kB: a backup big enough for several.
  prepareJob = [](Committer& committer, double) { committer.setCheckpointThresholdsForTesting(100'000, 900); };
  store(20, "checkpoints");
  ASSERT_NO_FATAL_FAILURE(roundsOf("20 objects stored with checkpoints"));
  proxy->setReplicaLag(std::nullopt);
  proxy->setRules(nlohmann::json::array());
  ASSERT_NO_FATAL_FAILURE(expectIndependentChecksPass("at the end"));

  // A folder's first backup (a head where none was), with checkpoints, at
  // a destination of its own, from a computer new to it.
  bucket = "waits-first";
  fs::remove_all(library.cache());
  DigestTrust::forgetForTesting();
  ASSERT_NO_FATAL_FAILURE(useBucket(bucket));
  const test::Provisioner provisioner(*target, test::kComputerUUID);
  VOG_ASSERT_OK(provisioner.ensureSalt());
  VOG_ASSERT_OK(provisioner.storeEncryptionPassword(kCommitterPassword));
  source = scratch.path() / bucket / "Docs";
  store(20, "first");
  test::Provisioner::FolderSpec spec;
  spec.localPath = source.string();
  spec.bucketName = "Docs";
  auto first = provisioner.createFolder(spec, kCommitterPassword);
  ASSERT_TRUE(first.has_value()) << first.error().description();
  folder = *first;
  // The job writes both: the computer is new here, and the configuration
  // does not name the folder's mount point yet.
  ASSERT_FALSE(folder->localMountPoint().has_value());
  commits.clear();
  proxy->setRules(kEtagsNoMD5);
  proxy->setReplicaLag(15);
  ASSERT_NO_FATAL_FAILURE(roundsOf("the folder's first backup with checkpoints"));
  prepareJob = nullptr;
  proxy->setReplicaLag(std::nullopt);
  proxy->setRules(nlohmann::json::array());
  ASSERT_NO_FATAL_FAILURE(expectMetadataWholeAtMoto("after the first backup"));
  ASSERT_NO_FATAL_FAILURE(expectIndependentChecksPass("at the end of the first backup"));
}

// The computer information, which no head names, is written at a job's
// start and proven with the repository's writes at its first head move, or
// at the end of a job that moves none. Where the destination never shows
// it, the job fails, naming it, after its folder was backed up (its head
// moved on where the folder changed): on a lagging server whose ETags are
// no MD5s, the information deleted before each job.
TEST_F(LateHeadTest, TheComputerInformationIsProvenBeforeTheJobSucceeds) {
  ASSERT_NO_FATAL_FAILURE(threeBackups("metadata-proofs", bytesFromString("one")));
  struct Row {
    const char* name;
    bool change;
    bool neverShown;
  };
  int n = 3;
  for (const Row& row :
       {Row{"unchanged folder, shown late", false, false}, Row{"unchanged folder, never shown", false, true},
        Row{"changed folder, never shown", true, true}}) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(deleteComputerInfoAtRest());
    nlohmann::json rules = nlohmann::json::array();
    if (row.neverShown) {
      rules.push_back({{"method", "GET"}, {"path", "/computerinfo$"}, {"fault", "not_found"}, {"times", kAlways}});
    }
    for (const nlohmann::json& rule : kEtagsNoMD5) rules.push_back(rule);
    proxy->setRules(rules);
    // A lagging replica would still answer with the copy deleted behind its
    // back, the very bytes the job writes: the rule alone hides the write.
    if (!row.neverShown) proxy->setReplicaLag(15);
    elapse(60);
    waits.clear();
    const std::string before = currentHead();
    const Outcome outcome = backUpOnce(row.change ? std::optional<int>(++n) : std::nullopt);
    proxy->setReplicaLag(std::nullopt);
    proxy->setRules(nlohmann::json::array());
    if (!row.neverShown) {
      EXPECT_TRUE(outcome.succeeded) << outcome.error;
      const auto rounds = std::ranges::count_if(waits, [](double s) { return s > 1.5 && s < 2.5; });
      EXPECT_LE(rounds, 1) << fmt::format("waits: {}", fmt::join(waits, ", "));
      ASSERT_NO_FATAL_FAILURE(expectMetadataWholeAtMoto("after the job"));
      continue;
    }
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(owner.succeeded.size(), 1u) << "the folder was not backed up";
    EXPECT_NE(outcome.error.find(fmt::format("{}/computerinfo is not yet shown stored whole", test::kComputerUUID)),
              std::string::npos)
        << outcome.error;
    if (row.change) {
      ASSERT_FALSE(outcome.made.empty());
      EXPECT_NE(outcome.made, before);
      EXPECT_EQ(currentHead(), outcome.made);
      keep(outcome.made);
    } else {
      EXPECT_EQ(currentHead(), before);
    }
    ASSERT_NO_FATAL_FAILURE(expectChainKeepsEveryBackup("after the job"));
  }
  const Outcome next = backUpOnce(++n);
  EXPECT_TRUE(next.succeeded) << next.error;
  ASSERT_NO_FATAL_FAILURE(expectIndependentChecksPass("at the end"));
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
  const Outcome afterSetBack = backUpOnce(1);
  EXPECT_TRUE(afterSetBack.succeeded) << afterSetBack.error;
  ASSERT_NO_FATAL_FAILURE(expectIndependentChecksPass("after the head was set back at rest"));

  // This set-up's head write is refused; then set-up Y backs up.
  proxy->setRules(nlohmann::json::array(
      {{{"method", "PUT"}, {"path", kHeadPath}, {"fault", "forbidden"}, {"times", kAlways}}}));
  const Outcome refused = backUpOnce(2);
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
  keep(ownerY.headChanges.back().to.sha1());

  // This set-up's next backups meet three reads that show the head before Y's.
  proxy->setRules(nlohmann::json::array(
      {{{"method", "GET"}, {"path", kHeadPath}, {"fault", "stale"}, {"back", 1}, {"times", 3}}}));
  // It may fail (the head did move, by Y), but writes nothing over Y's.
  (void)backUpOnce(3);
  proxy->setRules(nlohmann::json::array());
  ASSERT_NO_FATAL_FAILURE(expectChainKeepsEveryBackup("after the late reads"));
  const Outcome next = backUpOnce(4);
  EXPECT_TRUE(next.succeeded) << next.error;
  ASSERT_NO_FATAL_FAILURE(expectIndependentChecksPass("after the next backup"));
}

// Streams of jobs on a server whose replicas lag as a whole: each job meets
// a window of 1 to 120 s, every read lagging or half of them, runs at once
// after the one before or after a while, and is an ordinary backup or one
// stopped right after its head write. After every job, every backup made
// is in the chain; the independent checks every tenth job and at the end.
// Four streams of 25 jobs, each an entry of its own; VOG_LATE_HEAD_SEED
// picks other streams.
class LateHeadStreamTest : public LateHeadTest, public ::testing::WithParamInterface<int> {};

TEST_P(LateHeadStreamTest, NoJobCutsABackupOrIsToldAsAMove) {
  std::uint32_t seed = 20261217;
  if (const char* chosen = std::getenv("VOG_LATE_HEAD_SEED")) seed = static_cast<std::uint32_t>(std::stoul(chosen));
  seed += static_cast<std::uint32_t>(GetParam());
  std::cout << "late head stream seed " << seed << "\n";
  std::mt19937 random(seed);
  ASSERT_NO_FATAL_FAILURE(threeBackups(bucketOfThisTest("lateheads-stream"), bytesFromString("one")));
  constexpr int kJobs = 25;
  int succeeded = 0;
  int stopped = 0;
  int failed = 0;
  for (int job = 0; job < kJobs; ++job) {
    const double window = std::uniform_int_distribution<int>(1, 120)(random);
    const bool sticky = std::bernoulli_distribution(0.5)(random);
    const bool stop = std::bernoulli_distribution(0.25)(random);
    const bool atOnce = std::bernoulli_distribution(0.5)(random);
    if (!atOnce) elapse(std::uniform_int_distribution<int>(1, 300)(random));
    proxy->setReplicaLag(window, sticky ? 1.0 : 0.5, seed + static_cast<std::uint32_t>(job));
    const Outcome outcome = backUpOnce(job, stop);
    if (outcome.succeeded) {
      ++succeeded;
    } else if (stop && outcome.headWritten) {
      ++stopped;
    } else {
      ++failed;
      ADD_FAILURE() << "job " << job << " failed: " << outcome.error;
    }
    EXPECT_FALSE(tellsOfAnotherWriter(outcome.error)) << outcome.error;
    ASSERT_NO_FATAL_FAILURE(expectChainKeepsEveryBackup(fmt::format("after job {}", job)));
    if (job % 10 == 9) {
      proxy->setReplicaLag(std::nullopt);
      ASSERT_NO_FATAL_FAILURE(expectIndependentChecksPass(fmt::format("after job {}", job)));
    }
    if (HasFailure()) break;
  }
  proxy->setReplicaLag(std::nullopt);
  ASSERT_NO_FATAL_FAILURE(expectIndependentChecksPass("at the end"));
  std::cout << fmt::format(
      "late head stream: {} jobs, {} backed up, {} stopped after the head write, {} failed, {} "
      "backups made, every one in the chain; waited {:.0f} s of the test's clock\n",
      kJobs, succeeded, stopped, failed, commits.size(), waited);
}

INSTANTIATE_TEST_SUITE_P(Streams, LateHeadStreamTest, ::testing::Range(0, 4));

// Streams of jobs from two set-ups of this computer at a server that
// honours If-Match and whose replicas lag as a whole (windows of 1 to 90 s,
// every read lagging or half of them), the answer to a head write lost
// after the server stored it now and then, jobs at once or after a while.
// After every job no head move the reflog records is cut: each move's
// commit is in the head's chain, or recorded as rewritten into a head that
// is; a job that exited 0 left a head that holds its commit. The
// independent checks at the end. Two streams of 16 jobs, each an entry of
// its own; VOG_TWO_SETUP_SEED picks other streams.
class TwoSetUpStreamTest : public LateHeadTest, public ::testing::WithParamInterface<int> {
 protected:
  // The moves the reflog records whose commit is neither in the head's
  // chain nor recorded as rewritten into a commit that is (checkpoints,
  // never parents, aside).
  std::vector<std::string> cutMoves() {
    auto repo = openRepoAtMoto();
    if (!repo) return {"no repository"};
    const std::vector<std::string> chain = headChain(*repo);
    std::set<std::string> kept(chain.begin(), chain.end());
    auto ids = repo->doze().reflogEntryIdsForBucketUUID(*folder->bucketUUID());
    if (!ids) return {ids.error().description()};
    std::vector<ReflogEntry> entries;
    for (const std::string& id : *ids) {
      auto plist = repo->doze().reflogEntryWithId(id, *folder->bucketUUID());
      if (!plist) return {plist.error().description()};
      auto entry = ReflogEntry::create(id, *plist);
      if (entry) entries.push_back(std::move(*entry));
    }
    for (bool grew = true; grew;) {
      grew = false;
      for (const ReflogEntry& entry : entries) {
        if (entry.isRewrite() && entry.oldHeadBlobKey() && kept.contains(entry.newHeadBlobKey().sha1()) &&
            kept.insert(entry.oldHeadBlobKey()->sha1()).second) {
          grew = true;
        }
      }
    }
    std::vector<std::string> cut;
    for (const ReflogEntry& entry : entries) {
      const std::string moved = entry.newHeadBlobKey().sha1();
      if (kept.contains(moved)) continue;
      auto commit = repo->commitForBlobKey(entry.newHeadBlobKey());
      if (commit && !commit->isComplete()) continue;
      cut.push_back(fmt::format("{} (entry {})", moved, entry.reflogId()));
    }
    return cut;
  }
};

TEST_P(TwoSetUpStreamTest, NoMoveIsCut) {
  std::uint32_t seed = 20261218;
  if (const char* chosen = std::getenv("VOG_TWO_SETUP_SEED")) seed = static_cast<std::uint32_t>(std::stoul(chosen));
  seed += static_cast<std::uint32_t>(GetParam());
  std::cout << "two set-up stream seed " << seed << "\n";
  std::mt19937 random(seed);
  ASSERT_NO_FATAL_FAILURE(threeBackups(bucketOfThisTest("two-setups-stream"), bytesFromString("one")));
  const Target targetB = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", proxy->port(), bucket),
                                          "B0B0B0B0-1111-2222-3333-666666666666");
  VOG_ASSERT_OK(targetB.setSecret("secret", {}));
  VOG_ASSERT_OK(test::Provisioner(targetB, test::kComputerUUID).storeEncryptionPassword(kCommitterPassword));
  RecordingOwner ownerB;
  ownerB.agreeToRetries = true;
  constexpr int kJobs = 16;
  int backedUp = 0;
  for (int job = 0; job < kJobs; ++job) {
    const double window = std::uniform_int_distribution<int>(1, 90)(random);
    const bool sticky = std::bernoulli_distribution(0.5)(random);
    const bool atOnce = std::bernoulli_distribution(0.5)(random);
    const bool loseAnswer = std::bernoulli_distribution(0.2)(random);
    const bool setUpB = std::bernoulli_distribution(0.5)(random);
    if (!atOnce) elapse(std::uniform_int_distribution<int>(1, 200)(random));
    proxy->setReplicaLag(window, sticky ? 1.0 : 0.5, seed + static_cast<std::uint32_t>(job));
    proxy->setRules(loseAnswer ? nlohmann::json::array({{{"method", "PUT"},
                                                         {"path", kHeadPath},
                                                         {"fault", "answer_lost"},
                                                         {"times", 1}}})
                               : nlohmann::json::array());
    test::writeFile(source / fmt::format("stream-{}.txt", job), bytesFromString(fmt::format("job {}", job)));
    RecordingOwner& told = setUpB ? ownerB : owner;
    const auto movesBefore = told.headChanges.size();
    auto ran = setUpB ? runAt(targetB, ownerB, "commit") : run("commit");
    proxy->setRules(nlohmann::json::array());
    const std::string what = fmt::format("job {} by set-up {}{}{}", job, setUpB ? "B" : "A",
                                         loseAnswer ? ", its head's answer lost" : "",
                                         ran ? "" : fmt::format(", failed: {}", ran.error().description()));
    SCOPED_TRACE(what);
    if (ran && told.failed.empty() && told.headChanges.size() > movesBefore) {
      ++backedUp;
      keep(told.headChanges.back().to.sha1());
      // Exited 0: the head, as the destination holds it, holds its commit.
      const std::vector<std::string> chain = chainAtMoto();
      EXPECT_NE(std::ranges::find(chain, told.headChanges.back().to.sha1()), chain.end());
    }
    const std::vector<std::string> cut = cutMoves();
    EXPECT_TRUE(cut.empty()) << fmt::format("moves cut: {}", fmt::join(cut, ", "));
    if (HasFailure()) break;
  }
  proxy->setReplicaLag(std::nullopt);
  elapse(120);
  ASSERT_NO_FATAL_FAILURE(expectIndependentChecksPass("at the end"));
  std::cout << fmt::format("two set-up stream: {} jobs, {} backed up, no move cut\n", kJobs, backedUp);
}

INSTANTIATE_TEST_SUITE_P(Streams, TwoSetUpStreamTest, ::testing::Range(0, 2));

}  // namespace
}  // namespace vog
