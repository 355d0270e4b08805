// Fixtures shared by the tests of the commit job: the job's owner that
// records what it is told, moto_server behind the fault front
// (s3_fault_proxy.py) with a library and keychain of each test's own, and a
// folder backed up three times there whose every commit the independent
// reader restores by itself.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/DigestTrust.h"
#include "engine/BackupParamSet.h"
#include "engine/Committer.h"
#include "engine/CommitterDelegate.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/keychain/InMemoryKeychain.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/shared/CacheOwnership.h"
#include "repository/HeadsWritten.h"
#include "repository/Repo.h"
#include "repository/RepoClock.h"
#include "repository/StorageTestSupport.h"
#include "support/PeerProcess.h"
#include "support/PeerTimeouts.h"
#include "support/Provisioner.h"
#include "support/RestoreCheck.h"
#include "support/ResultAssertions.h"
#include "support/TestData.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCommitterPassword = "committer test pw";

// The job's owner: records what it is told and answers as the test says.
class RecordingOwner : public CommitterDelegate {
 public:
  struct HeadChange {
    std::string bucketUUID;
    std::optional<BlobKey> from;
    BlobKey to;
    bool rewrite;
  };

  bool committerShouldRetryOnTransientError(Error&) override {
    ++retryQuestions;
    if (onRetry) std::exchange(onRetry, nullptr)();
    return agreeToRetries;
  }
  Result<PauseAnswer> committerPauseRequested() override {
    ++pauseQuestions;
    if (onPause) return onPause();
    return PauseAnswer{};
  }
  Result<void> committerAddedToTotal(std::uint64_t bytes) override {
    totals.push_back(bytes);
    return {};
  }
  Result<void> committerStatusMessageDidChange(const std::string& message) override {
    statuses.push_back(message);
    if (refuseStatus && refuseStatus(message)) {
      return fail("BackupWorkerErrorDomain", ErrorCode::AbortRequested, "abort requested");
    }
    return {};
  }
  Result<void> committerAddedToTransferred(std::uint64_t bytes, bool, std::optional<HTTPThrottle>*) override {
    ++progressCalls;
    transferred += bytes;
    return {};
  }
  void committerSubtractedFromTransferred(std::uint64_t) override {}
  void headBlobKeyForBucket(const Bucket& bucket, const std::optional<BlobKey>& from, const BlobKey& to,
                            bool rewrite) override {
    headChanges.push_back({bucket.bucketUUID().value_or(""), from, to, rewrite});
  }
  void headBlobKeyWasDeletedForBucket(const Bucket&) override {}
  void bucketCommitterDidSucceedForBucketUUID(const std::string& uuid) override { succeeded.push_back(uuid); }
  void bucketCommitterDidFailForBucketUUID(const std::string& uuid, const Error& error) override {
    failed.emplace_back(uuid, error);
  }
  void bucketCommitterDidWarnForBucketUUID(const std::string& uuid, const std::string& warning) override {
    warnings.emplace_back(uuid, warning);
  }
  void bucketCommitterCouldNotBackUpItemsForBucketUUID(const std::string& uuid, std::uint64_t count,
                                                       const std::vector<std::string>& firstPaths,
                                                       const std::vector<std::string>& firstReasons) override {
    itemsNotBackedUp.push_back({uuid, count, firstPaths, firstReasons});
  }

  bool agreeToRetries = false;
  int retryQuestions = 0;
  std::function<void()> onRetry;  // runs before the first retry
  std::function<Result<PauseAnswer>()> onPause;
  std::function<bool(const std::string&)> refuseStatus;
  int pauseQuestions = 0;
  int progressCalls = 0;
  std::uint64_t transferred = 0;
  std::vector<std::uint64_t> totals;
  std::vector<std::string> statuses;
  std::vector<HeadChange> headChanges;
  std::vector<std::string> succeeded;
  std::vector<std::pair<std::string, Error>> failed;
  std::vector<std::pair<std::string, std::string>> warnings;
  struct ItemsNotBackedUp {
    std::string uuid;
    std::uint64_t count;
    std::vector<std::string> firstPaths;
    std::vector<std::string> firstReasons;
  };
  std::vector<ItemsNotBackedUp> itemsNotBackedUp;
};

// s3_fault_proxy.py in front of moto, with the rules a test sets and the
// faults it served.
class FaultProxy {
 public:
  explicit FaultProxy(int motoPort) {
    setClock(0);
    setRules(nlohmann::json::array());
    test::PeerOptions options;
    options.argv = {test::stdlibPython3(), (test::supportDir() / "s3_fault_proxy.py").string(),
                    std::to_string(motoPort), (dir_.path() / "rules.json").string(),
                    (dir_.path() / "log.jsonl").string()};
    if (auto started = test::PeerProcess::startWithReadyLine(options)) {
      peer_ = std::move(*started);
    } else {
      startError_ = started.error().description();
    }
  }
  bool started() const { return peer_ != nullptr; }
  const std::string& startError() const { return startError_; }
  int port() const { return peer_->port(); }
  void setRules(const nlohmann::json& rules) {
    rules_ = rules;
    ++generation_;
    store();
  }
  // Reads as from a replica that lags `seconds` behind every write, by the
  // test's clock (setClock), each read with probability `chance`; nullopt:
  // reads as they are.
  void setReplicaLag(std::optional<double> seconds, double chance = 1, std::uint32_t seed = 0) {
    replica_ = nullptr;
    if (seconds) {
      replica_ = {{"seconds", *seconds}, {"clock", (dir_.path() / "clock").string()}};
      if (chance < 1) {
        replica_["chance"] = chance;
        replica_["seed"] = seed;
      }
    }
    store();
  }
  // The time the replica's lag is counted by, in seconds.
  void setClock(double seconds) {
    std::ofstream(dir_.path() / "clock.new") << fmt::format("{:.3f}", seconds);
    fs::rename(dir_.path() / "clock.new", dir_.path() / "clock");
  }
  // The requests served since the last faultsServed, with their method,
  // whose path matches the expression.
  int requestsMatching(std::string_view method, const std::string& pathExpression) const {
    const std::regex expression(pathExpression);
    int count = 0;
    std::ifstream log(dir_.path() / "log.jsonl");
    for (std::string line; std::getline(log, line);) {
      auto entry = nlohmann::json::parse(line);
      if (entry["method"] == method && std::regex_search(entry["path"].get<std::string>(), expression)) ++count;
    }
    return count;
  }
  // The writes with a body since the last faultsServed that did not carry
  // its MD5 as Content-MD5 (before any damage the proxy did).
  int writesWithoutTheirContentMD5() const {
    int count = 0;
    std::ifstream log(dir_.path() / "log.jsonl");
    for (std::string line; std::getline(log, line);) {
      auto entry = nlohmann::json::parse(line);
      if (entry["method"] == "PUT" && entry.contains("md5") && !entry["md5"].is_null() && entry["md5"] != "ok") ++count;
    }
    return count;
  }
  // The requests served since the last faultsServed, in order: each with
  // its "method", "path" and "fault" (null where none was served).
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream log(dir_.path() / "log.jsonl");
    for (std::string line; std::getline(log, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Each fault served since the last call, by name.
  std::map<std::string, int> faultsServed() {
    std::map<std::string, int> served;
    std::ifstream log(dir_.path() / "log.jsonl");
    for (std::string line; std::getline(log, line);) {
      auto entry = nlohmann::json::parse(line);
      if (!entry["fault"].is_null()) ++served[entry["fault"].get<std::string>()];
    }
    fs::remove(dir_.path() / "log.jsonl");
    return served;
  }

 private:
  void store() {
    nlohmann::json script{{"generation", generation_}, {"rules", rules_}};
    if (!replica_.is_null()) script["replica"] = replica_;
    std::ofstream(dir_.path() / "rules.json.new") << script.dump();
    fs::rename(dir_.path() / "rules.json.new", dir_.path() / "rules.json");
  }

  test::ScratchDir dir_;
  int generation_ = 0;
  nlohmann::json rules_ = nlohmann::json::array();
  nlohmann::json replica_ = nullptr;
  std::unique_ptr<test::PeerProcess> peer_;
  std::string startError_;
};

// The head's chain as `repo` reads it, newest first; where a commit cannot
// be read, its name and then "unreadable: " with why.
[[maybe_unused]] std::vector<std::string> headChain(Repo& repo) {
  auto head = repo.headBlobKey();
  if (!head) return {"no head: " + head.error().description()};
  std::vector<std::string> out;
  for (std::optional<BlobKey> key = *head; key;) {
    out.push_back(key->sha1());
    auto commit = repo.commitForBlobKey(*key);
    if (!commit) {
      out.push_back("unreadable: " + commit.error().description());
      break;
    }
    key = commit->parentCommitBlobKey();
  }
  return out;
}

// A job's clock that waits no real seconds, and whose time runs that far
// ahead of this computer's.
[[maybe_unused]] RepoClock repoClockWithoutWaits(double offsetSeconds = 0) {
  RepoClock repoClock;
  repoClock.sleep = [](std::chrono::milliseconds) {};
  if (offsetSeconds != 0) repoClock.now = [offsetSeconds] { return Date::now().addingSeconds(offsetSeconds); };
  return repoClock;
}

// One backup job of every folder at target, without real waits.
[[maybe_unused]] Result<void> runBackupJob(const Target& target, RecordingOwner& owner) {
  owner.succeeded.clear();
  owner.failed.clear();
  BackupParamSet bps(0, target, test::kComputerUUID, false, false);
  Committer committer(bps, owner);
  committer.setRepoClockForTesting(repoClockWithoutWaits());
  committer.setSupportsGlacierForTesting(false);
  return committer.commit();
}

// The independent reader's check of a folder at a bucket of moto (0 when
// the commit, the head by default, matches the source); what it says goes
// to *output.
[[maybe_unused]] int restoreCheckAtMoto(int motoPort, const std::string& bucket, const std::string& folderUUID,
                                        const fs::path& source, std::string* output, const std::string& more = "") {
  return test::restoreCheckAtS3(motoPort, bucket, kCommitterPassword, test::kComputerUUID, folderUUID, source, output,
                                more);
}

// moto_server behind a FaultProxy, for a test with a library and keychain of
// its own, nothing known yet of what the server's digests are, and repeats
// that do not wait.
class CommitterS3FaultProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    moto = test::sharedMoto();
    if (moto == nullptr) VOG_SKIP_FOR_MISSING_PEER("moto_server did not start");
    CacheOwnership::shared().setUID(::getuid(), ::getgid());
    test::useInMemoryKeychain();
    RetryEngine::setSleeperForTesting([](double) {});
    DigestTrust::forgetForTesting();
    proxy.emplace(moto->port());
    ASSERT_TRUE(proxy->started()) << proxy->startError();
  }
  void TearDown() override {
    DigestTrust::forgetForTesting();
    RetryEngine::setSleeperForTesting(nullptr);
  }

  // `target` becomes the bucket of that name through the proxy, with its
  // secret stored and the bucket made.
  void useBucket(const std::string& bucket) {
    target = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", proxy->port(), bucket));
    VOG_ASSERT_OK(target->setSecret("secret", {}));
    VOG_ASSERT_OK((*target->s3())->createS3Bucket(bucket, std::nullopt, nullptr));
  }

  // The salt and password set up at `target`, and a folder of one file,
  // first.txt, at `source`.
  std::optional<Bucket> docsFolder(const fs::path& source) {
    const test::Provisioner provisioner(*target, test::kComputerUUID);
    VOG_EXPECT_OK(provisioner.ensureSalt());
    VOG_EXPECT_OK(provisioner.storeEncryptionPassword(kCommitterPassword));
    test::writeFile(source / "first.txt", bytesFromString("first"));
    test::Provisioner::FolderSpec spec;
    spec.localPath = source.string();
    auto folder = provisioner.createFolder(spec, kCommitterPassword);
    EXPECT_TRUE(folder.has_value()) << folder.error().description();
    if (!folder.has_value()) return std::nullopt;
    return *folder;
  }

  test::PeerProcess* moto = nullptr;
  test::ScratchLibrary library;
  test::ScratchDir scratch;
  std::optional<FaultProxy> proxy;
  std::optional<Target> target;
};

// A folder backed up at moto through the fault front, job by job, with the
// source kept as each commit was made, its chain as read straight after,
// and the independent reader's verdict on every commit made.
class FolderHistoryTest : public CommitterS3FaultProxyTest {
 protected:
  // A folder "Docs" at the bucket of that name, backed up three times: one.txt
  // of those bytes, then two.txt, then only3.bin (which c3 alone holds);
  // each job at its offset of the clock.
  void threeBackups(const std::string& name, const Bytes& one, std::array<double, 3> clockOffsets = {}) {
    bucket = name;
    ASSERT_NO_FATAL_FAILURE(useBucket(bucket));
    const test::Provisioner provisioner(*target, test::kComputerUUID);
    VOG_ASSERT_OK(provisioner.ensureSalt());
    VOG_ASSERT_OK(provisioner.storeEncryptionPassword(kCommitterPassword));
    source = scratch.path() / name / "Docs";
    test::writeFile(source / "one.txt", one);
    test::Provisioner::FolderSpec spec;
    spec.localPath = source.string();
    spec.bucketName = "Docs";
    auto made = provisioner.createFolder(spec, kCommitterPassword);
    ASSERT_TRUE(made.has_value()) << made.error().description();
    folder = *made;
    owner.agreeToRetries = true;
    ASSERT_NO_FATAL_FAILURE(backUp(clockOffsets[0]));
    test::writeFile(source / "two.txt", bytesFromString("two"));
    ASSERT_NO_FATAL_FAILURE(backUp(clockOffsets[1]));
    test::writeFile(source / "only3.bin", test::noiseBytes(300'000, 3, 66));
    ASSERT_NO_FATAL_FAILURE(backUp(clockOffsets[2]));
    ASSERT_EQ(chain(), (std::vector<std::string>{commits[2], commits[1], commits[0]}));
  }

  // A job of the given kind at the given offset of the repository clock.
  Result<void> run(const std::string& kind, double offsetSeconds = 0) {
    return runAt(*target, owner, kind, offsetSeconds);
  }
  // The same at another destination record (another set-up of this
  // computer: a target UUID of its own, so caches of its own), told to
  // that owner.
  Result<void> runAt(const Target& at, RecordingOwner& told, const std::string& kind, double offsetSeconds = 0) {
    told.succeeded.clear();
    told.failed.clear();
    told.warnings.clear();
    BackupParamSet bps(0, at, test::kComputerUUID, false, false);
    Committer committer(bps, told);
    RepoClock repoClock;
    repoClock.sleep = [this](std::chrono::milliseconds ms) { elapse(static_cast<double>(ms.count()) / 1000); };
    repoClock.now = [offsetSeconds] { return Date::now().addingSeconds(offsetSeconds); };
    committer.setRepoClockForTesting(repoClock);
    committer.setClockForTesting([this] { return clock += 0.001; }, [this](double s) { elapse(s); });
    RetryEngine::setSleeperForTesting([this](double s) { elapse(s); });
    committer.setSupportsGlacierForTesting(false);
    committer.setMainApplicationRunningForTesting(false);
    if (prepareJob) prepareJob(committer, offsetSeconds);
    if (kind == "enforce") return committer.enforce();
    if (kind == "cleanup") return committer.removeUnreferencedObjects();
    return committer.commit();
  }
  // A backup that must succeed; the source as it made its commit is kept.
  void backUp(double offsetSeconds = 0) {
    auto job = run("commit", offsetSeconds);
    ASSERT_TRUE(job.has_value()) << job.error().description()
                                 << (owner.failed.empty() ? "" : ": " + owner.failed[0].second.description());
    ASSERT_EQ(owner.succeeded.size(), 1u);
    snapshot();
  }
  void snapshot() {
    const std::string head = owner.headChanges.back().to.sha1();
    if (sources.contains(head)) return;
    const fs::path copy = scratch.path() / fmt::format("snapshot-{}", sources.size());
    ASSERT_NO_FATAL_FAILURE(test::copyFolder(source, copy));
    sources[head] = copy;
    commits.push_back(head);
  }
  // The independent check of the reflog (each move to a descendant of the
  // head it moved from, and of the head the entry before it moved to) and
  // of the commits given with their sources; its output when it fails.
  // With `chain`, the head's chain as read straight from moto goes there,
  // newest first.
  std::optional<std::string> headHistoryFails(const std::vector<std::string>& check,
                                              std::vector<std::string>* chain = nullptr) {
    std::string args = chain ? " --chain" : "";
    for (const std::string& commit : check) {
      args += fmt::format(" --check {} {}", commit, test::shellQuoted(sources.at(commit).string()));
    }
    int status = -1;
    const std::string output =
        test::runCommand(fmt::format("RESTORE_CHECK_PASSWORD={} RESTORE_CHECK_S3_SECRET=secret python3 {} --s3 "
                                     "http://127.0.0.1:{} --endpoint-path '/{}' --computer {} --bucket {}{} 2>&1",
                                     test::shellQuoted(kCommitterPassword),
                                     test::shellQuoted((test::supportDir() / "head_history_check.py").string()),
                                     moto->port(), bucket, test::kComputerUUID, *folder->bucketUUID(), args),
                         &status);
    if (chain) {
      chain->clear();
      std::istringstream lines(output);
      for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("chain")) continue;
        std::istringstream words(line.substr(5));
        for (std::string word; words >> word;) chain->push_back(word);
      }
    }
    if (status == 0) return std::nullopt;
    return output;
  }
  // This computer's record of the heads it wrote for the folder.
  HeadsWritten headsWrittenHere() const {
    return HeadsWritten(folder->target().targetUUID(), test::kComputerUUID, *folder->bucketUUID());
  }
  // The head this computer wrote last ("" where none).
  std::string lastHeadWrittenHere() const {
    auto last = headsWrittenHere().last();
    EXPECT_TRUE(last.has_value()) << last.error().description();
    return last && *last ? (*last)->head.sha1() : std::string();
  }
  std::unique_ptr<Repo> openRepo() {
    auto repo = Repo::create(*folder, kCommitterPassword, false, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(repo.has_value()) << repo.error().description();
    return repo ? std::move(*repo) : nullptr;
  }
  // The head's chain, newest first, as read straight from moto.
  std::vector<std::string> chain() {
    auto repo = openRepo();
    if (!repo) return {};
    auto out = headChain(*repo);
    if (out.size() == 1 && out[0].starts_with("no head")) return {};
    return out;
  }
  // The independent reader's verdict on every commit made so far, each read
  // by itself against the source it was made from, whether the chain still
  // reaches it or not (one reading of the destination for all of them).
  void expectEveryCommitWhole(const std::string& when) {
    SCOPED_TRACE(when);
    if (commits.empty()) return;
    std::string args;
    for (const std::string& commit : commits) {
      args += fmt::format(" --check {} {}", commit, test::shellQuoted(sources.at(commit).string()));
    }
    int status = -1;
    const std::string output = test::runCommand(
        fmt::format("RESTORE_CHECK_PASSWORD={} RESTORE_CHECK_S3_SECRET=secret python3 {} --s3 "
                    "http://127.0.0.1:{} --endpoint-path '/{}' --computer {} --bucket {} --commits-only{} 2>&1",
                    test::shellQuoted(kCommitterPassword),
                    test::shellQuoted((test::supportDir() / "head_history_check.py").string()), moto->port(), bucket,
                    test::kComputerUUID, *folder->bucketUUID(), args),
        &status);
    EXPECT_EQ(status, 0) << output;
  }
  // Writes the head straight to moto, as a head damaged at rest.
  void writeHeadAtRest(const std::string& text) {
    const Target direct = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto->port(), bucket));
    auto s3 = direct.s3();
    VOG_ASSERT_OK(s3);
    const std::string path =
        fmt::format("/{}/{}/bucketdata/{}/refs/heads/master", bucket, test::kComputerUUID, *folder->bucketUUID());
    VOG_ASSERT_OK((*s3)->putData(bytesFromString(text), path, nullptr));
  }

  // Time passes on the test's clock, which the fault front's replica counts
  // its lag by: every wait of a job, and what a test lets pass between jobs.
  void elapse(double seconds) {
    clock += seconds;
    waited += seconds;
    waits.push_back(seconds);
    proxy->setClock(clock);
  }

  RecordingOwner owner;
  // The seconds the jobs waited (and the test let pass) so far, in all and
  // each.
  double waited = 0;
  std::vector<double> waits;
  // What each job's committer is given besides the fixture's settings, with
  // the job's offset of the clock (a commit date at that offset, say).
  std::function<void(Committer&, double offsetSeconds)> prepareJob;
  std::optional<Bucket> folder;
  std::string bucket;
  fs::path source;
  double clock = 1000;
  // Each commit made, oldest first, and the source it was made from.
  std::vector<std::string> commits;
  std::map<std::string, fs::path> sources;
};

// What job 4 of a folder backed up three times meets (c3 alone holds
// only3.bin), and what it and the jobs after it must come to.
struct HistoryRow {
  const char* name;
  enum class Fault {
    ListingLeavesTreesPackOutOnce,   // the trees pack set's listing leaves the pack out once
    ListingLeavesTreesPackOut,       // ... at every listing of the job (stale, or cut short)
    TreesIndexAndPackNotFound,       // the trees cache gone; index and pack answered 404
    TreesIndexNotFoundPackDamaged,   // the trees cache gone; index 404, pack damaged on the way
    HeadNamesALostCommit,            // the head names a commit that is not stored, for days
    ReflogWriteRefusedThenHeadLost,  // job 4's reflog entry refused; then the head lost, for days
  } fault;
  bool enforce;  // the enforce job in place of the cleanup job
};

[[maybe_unused]] void PrintTo(const HistoryRow& row, std::ostream* os) { *os << row.name; }

class HistoryFaultTest : public FolderHistoryTest, public ::testing::WithParamInterface<HistoryRow> {
 protected:
  using Fault = HistoryRow::Fault;

  nlohmann::json faultRules(Fault fault) const {
    const std::string trees = *folder->bucketUUID() + "-trees";
    const nlohmann::json leaveOut = {{"method", "GET"},
                                     {"path", "[?&]prefix=[^&]*" + trees},
                                     {"fault", "omit_keys"},
                                     {"keys", trees + "/[0-9a-f]{40}\\.pack$"},
                                     {"times", fault == Fault::ListingLeavesTreesPackOutOnce ? 1 : 100000}};
    const nlohmann::json indexNotFound = {
        {"method", "GET"}, {"path", trees + "/[0-9a-f]{40}\\.index$"}, {"fault", "not_found"}, {"times", 100000}};
    const std::string pack = trees + "/[0-9a-f]{40}\\.pack$";
    switch (fault) {
      case Fault::ListingLeavesTreesPackOutOnce:
      case Fault::ListingLeavesTreesPackOut: return {leaveOut};
      case Fault::TreesIndexAndPackNotFound:
        return {indexNotFound, {{"method", "GET"}, {"path", pack}, {"fault", "not_found"}, {"times", 100000}}};
      case Fault::TreesIndexNotFoundPackDamaged:
        return {indexNotFound, {{"method", "GET"}, {"path", pack}, {"fault", "flip_byte"}, {"times", 100000}}};
      case Fault::ReflogWriteRefusedThenHeadLost:
        return {{{"method", "PUT"}, {"path", "/refs/logs/master/"}, {"fault", "forbidden"}, {"times", 100000}}};
      case Fault::HeadNamesALostCommit: break;
    }
    return nlohmann::json::array();
  }
};

}  // namespace
}  // namespace vog
