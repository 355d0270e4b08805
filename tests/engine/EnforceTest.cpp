// The enforce job end to end over the local-folder destination double and
// moto_server: real backups made by the commit job, then validation (lost
// blobs moved to missing nodes and put back when they return), storage cost
// and budget enforcement (how many commits a budget keeps, objects shared by
// folders counted once, Glacier prices, budget off), the refusals on an
// incomplete picture, stop requests and injected failures at each phase.
// After every maintenance run the independent restore check
// (tests/support/restore_check.py) must restore every kept commit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "destinations/TargetFactory.h"
#include "engine/BackupParamSet.h"
#include "engine/Committer.h"
#include "engine/S3UsageCalculator.h"
#include "engine/ValidationLossRecord.h"
#include "groundwork/aws/AWSRegion.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/shared/Log.h"
#include "repository/Repo.h"
#include "repository/StorageTestSupport.h"
#include "repository/TargetObjectSet.h"
#include "support/LocalTargetConnection.h"
#include "support/Provisioner.h"
#include "support/ResultAssertions.h"
#include "support/TestData.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

namespace fs = std::filesystem;
using Op = test::LocalRemoteFS::Operation;

constexpr const char* kEnforcePassword = "enforce test pw";
constexpr const char* kEnforceComputer = "0E2E0E2E-AAAA-2222-3333-444444444444";
// An AWS host, so that prices come from the region table; every request
// still goes to the local double.
constexpr const char* kAWSEndpoint = "https://s3.amazonaws.com/vogbackups";

class EnforceOwner : public CommitterDelegate {
 public:
  bool committerShouldRetryOnTransientError(Error&) override { return false; }
  Result<PauseAnswer> committerPauseRequested() override {
    ++pauseQuestions;
    if (onPause) return onPause(pauseQuestions);
    return PauseAnswer{};
  }
  Result<void> committerAddedToTotal(std::uint64_t) override { return {}; }
  Result<void> committerStatusMessageDidChange(const std::string& message) override {
    statuses.push_back(message);
    if (refuseStatus && message.starts_with(*refuseStatus)) {
      return fail("BackupWorkerErrorDomain", ErrorCode::AbortRequested, "abort requested");
    }
    return {};
  }
  Result<void> committerAddedToTransferred(std::uint64_t, bool, std::optional<HTTPThrottle>*) override { return {}; }
  void committerSubtractedFromTransferred(std::uint64_t) override {}
  void headBlobKeyForBucket(const Bucket& bucket, const std::optional<BlobKey>&, const BlobKey& to,
                            bool rewrite) override {
    heads.push_back({bucket.bucketUUID().value_or(""), to.sha1(), rewrite});
  }
  void headBlobKeyWasDeletedForBucket(const Bucket&) override {}
  void bucketCommitterDidSucceedForBucketUUID(const std::string&) override {}
  void bucketCommitterDidFailForBucketUUID(const std::string& uuid, const Error& e) override {
    failed.push_back(uuid + ": " + e.description());
  }

  struct Head {
    std::string bucketUUID, sha1;
    bool rewrite;
  };
  std::function<Result<PauseAnswer>(int)> onPause;
  std::optional<std::string> refuseStatus;
  int pauseQuestions = 0;
  std::vector<std::string> statuses;
  std::vector<Head> heads;
  std::vector<std::string> failed;
};

class EnforceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldLogLevel = currentLogLevel();
    setLogLevel(LOG_LEVEL_WARN);
    test::useInMemoryKeychain();
    ::unsetenv("SKIP_VALIDATE");
    ::unsetenv("SKIP_CACHE_RELOAD");
    ::unsetenv("VOG_TEST_ENFORCE_PAUSE_MS");
  }
  void TearDown() override {
    test::LocalTargetConnection::uninstallConnectionMaker();
    setLogLevel(static_cast<std::uint32_t>(oldLogLevel));
    ::unsetenv("SKIP_VALIDATE");
    ::unsetenv("SKIP_CACHE_RELOAD");
    ::unsetenv("VOG_TEST_ENFORCE_PAUSE_MS");
  }

  void useLocalDestination(const std::string& endpoint = kAWSEndpoint) {
    fs::create_directories(destination.path());
    remote = std::make_shared<test::LocalRemoteFS>(destination.path());
    test::LocalTargetConnection::installAsConnectionMaker(remote);
    target = test::makeTarget(endpoint, targetUUID);
    provision();
  }
  // False when moto_server is not there (the caller skips, or fails under CI).
  bool useMotoDestination() {
    moto = test::sharedMoto();
    if (moto == nullptr) return false;
    static int counter = 0;
    s3Bucket = fmt::format("enforce{}-{}", ::getpid(), ++counter);
    target = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto->port(), s3Bucket), test::kTargetUUID);
    const auto ready =
        test::Provisioner(target, kEnforceComputer).prepareS3Destination(s3Bucket, "secret", kEnforcePassword);
    EXPECT_TRUE(ready.has_value()) << ready.error().description();
    return ready.has_value();
  }
  void provision() {
    const auto ready = test::Provisioner(target, kEnforceComputer).prepareDestination("secret", kEnforcePassword);
    ASSERT_TRUE(ready.has_value()) << ready.error().description();
  }
  Bucket addFolder(const std::string& name, StorageType storageType = StorageType::S3) {
    test::Provisioner p(target, kEnforceComputer);
    test::Provisioner::FolderSpec spec;
    spec.localPath = (scratch.path() / name).string();
    spec.bucketName = name;
    spec.storageType = storageType;
    fs::create_directories(spec.localPath);
    auto bucket = p.createFolder(spec, kEnforcePassword);
    EXPECT_TRUE(bucket.has_value()) << bucket.error().description();
    folders.push_back(*bucket);
    return *bucket;
  }
  fs::path source(const Bucket& b) const { return scratch.path() / *b.bucketName(); }

  std::unique_ptr<Committer> makeCommitter() {
    BackupParamSet bps(LOG_LEVEL_WARN, target, std::string(kEnforceComputer), false, false);
    auto committer = std::make_unique<Committer>(bps, owner);
    RepoClock clock;
    clock.sleep = [](std::chrono::milliseconds) {};
    clock.now = [this] { return Date::fromSeconds(Date::now().timeIntervalSince1970() + daysAhead * 86400); };
    committer->setRepoClockForTesting(clock);
    committer->setClockForTesting([this] { return clockSeconds += 0.001; },
                                  [this](double s) {
                                    clockSeconds += s;
                                    sleptSeconds += s;
                                  });
    committer->setSupportsGlacierForTesting(supportsGlacier);
    committer->setMainApplicationRunningForTesting(mainAppRunning);
    committer->setTargetRegistryForTesting(registry);
    return committer;
  }
  // A backup of every folder; keeps a copy of each source as it was, under
  // the new head commit's date (rewrites keep the date), for the restore
  // check of older commits.
  void backup() {
    auto committer = makeCommitter();
    auto done = committer->commit();
    ASSERT_TRUE(done.has_value()) << done.error().description();
    for (const Bucket& bucket : folders) {
      auto commits = chain(bucket);
      ASSERT_FALSE(commits.empty());
      const Date date = commits.front().second.creationDate();
      const fs::path copy =
          scratch.path() / "snapshots" / fmt::format("{}-{}", *bucket.bucketUUID(), date.millisSince1970());
      if (fs::exists(copy)) continue;
      fs::create_directories(copy.parent_path());
      ASSERT_NO_FATAL_FAILURE(test::copyFolder(source(bucket), copy));
      snapshots[{*bucket.bucketUUID(), date.millisSince1970()}] = copy;
    }
  }
  Result<void> enforce() {
    auto committer = makeCommitter();
    return committer->enforce();
  }

  std::unique_ptr<Repo> openRepo(const Bucket& bucket) {
    auto repo = Repo::create(bucket, kEnforcePassword, false, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(repo.has_value()) << repo.error().description();
    return repo ? std::move(*repo) : nullptr;
  }
  // The head chain, newest first.
  std::vector<std::pair<BlobKey, Commit>> chain(const Bucket& bucket) {
    std::vector<std::pair<BlobKey, Commit>> out;
    auto repo = openRepo(bucket);
    auto head = repo->headBlobKey();
    if (!head) return out;
    std::optional<BlobKey> key = *head;
    while (key) {
      auto commit = repo->commitForBlobKey(*key);
      EXPECT_TRUE(commit.has_value()) << commit.error().description();
      if (!commit) break;
      out.emplace_back(*key, *commit);
      key = commit->parentCommitBlobKey();
    }
    return out;
  }
  // Standalone objects at the local double: SHA-1 to file.
  std::map<std::string, fs::path> standaloneObjects(bool glacier = false) {
    std::map<std::string, fs::path> out;
    const fs::path dir = destination.path() / "vogbackups" / (glacier ? "glacier" : "") / kEnforceComputer / "objects";
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out[e.path().filename().string()] = e.path();
    }
    return out;
  }
  std::uint64_t packsSize(bool glacier = false) {
    std::uint64_t n = 0;
    const fs::path dir = destination.path() / "vogbackups" / (glacier ? "glacier" : "") / kEnforceComputer / "packsets";
    if (!fs::exists(dir)) return 0;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) n += e.file_size();
    }
    return n;
  }
  std::uint64_t sizeOf(const std::set<std::string>& sha1s, bool glacier = false) {
    auto objects = standaloneObjects(glacier);
    std::uint64_t n = 0;
    for (const auto& s : sha1s) n += fs::file_size(objects.at(s));
    return n;
  }
  std::set<std::string> names(const std::map<std::string, fs::path>& m) {
    std::set<std::string> out;
    for (const auto& [k, v] : m) out.insert(k);
    return out;
  }

  // The independent restore check of one commit against the source as it
  // was when that commit was made. Exit status 0 is a match.
  int restoreCheck(const Bucket& bucket, const BlobKey& key, const Commit& commit, const std::string& extra = "") {
    const auto snap = snapshots.find({*bucket.bucketUUID(), commit.creationDate().millisSince1970()});
    const fs::path src = snap != snapshots.end() ? snap->second : source(bucket);
    std::string where = fmt::format("--local {}", test::shellQuoted(destination.path().string()));
    std::string python = test::stdlibPython3();
    if (moto) {
      where = fmt::format("--s3 http://127.0.0.1:{}", moto->port());
      python = "python3";
    }
    const std::string cmd = fmt::format(
        "RESTORE_CHECK_PASSWORD={} RESTORE_CHECK_S3_SECRET=secret {} {} {} --endpoint-path {} --computer {} "
        "--bucket {} --source {} --commit {} {} 2>&1",
        test::shellQuoted(kEnforcePassword), python,
        test::shellQuoted((test::supportDir() / "restore_check.py").string()), where,
        test::shellQuoted(target.endpoint().path()), kEnforceComputer, *bucket.bucketUUID(),
        test::shellQuoted(src.string()), key.sha1() + (key.stretchEncryptionKey() ? "Y" : ""), extra);
    int status = -1;
    checkOutput = test::runCommand(cmd, &status);
    return status;
  }
  // Every kept commit of every folder restores the source it was made from.
  void expectEveryKeptCommitRestores() {
    for (const Bucket& bucket : folders) {
      for (const auto& [key, commit] : chain(bucket)) {
        EXPECT_EQ(restoreCheck(bucket, key, commit), 0) << *bucket.bucketName() << " " << key.sha1() << "\n"
                                                        << checkOutput;
      }
    }
  }

  test::ScratchLibrary library;
  test::ScratchDir scratch;
  test::ScratchDir destination;
  std::shared_ptr<test::LocalRemoteFS> remote;
  test::PeerProcess* moto = nullptr;
  std::string targetUUID = test::kTargetUUID;
  std::string s3Bucket;
  Target target = test::makeTarget("http://127.0.0.1/none");
  EnforceOwner owner;
  double clockSeconds = 1000;
  double sleptSeconds = 0;
  // How far the repository's clock is ahead of the system's.
  double daysAhead = 0;
  std::optional<bool> supportsGlacier = false;
  std::optional<bool> mainAppRunning = false;
  TargetFactory* registry = nullptr;
  std::vector<Bucket> folders;
  // (folder UUID, commit date) to the source as it was.
  std::map<std::pair<std::string, std::int64_t>, fs::path> snapshots;
  std::string checkOutput;
  int oldLogLevel = 0;
};

// ---- validation ---------------------------------------------------------------

// A lost data blob: what one run finds missing proves nothing (a listing,
// a replica), so the head stays, also at a run with the clock a day ahead;
// the next backup stores again what the folder still holds. Here the file
// is gone from the folder too: a run after that backup that finds the
// blob missing again moves the file to the tree's missing nodes, every
// commit that reaches it says so, the head moves as an unreported
// rewrite, and a later run puts the file back once the blob returns.
// Nothing else changes.
TEST_F(EnforceTest, ValidationMovesALostBlobToMissingNodesAndPutsItBack) {
  useLocalDestination();
  Bucket docs = addFolder("Docs");
  test::writeFile(source(docs) / "big.bin", test::noise(300'000, 1, 77));
  test::writeFile(source(docs) / "sub" / "small.txt", "small\n");
  backup();
  const auto objects = standaloneObjects();
  ASSERT_EQ(objects.size(), 1u);  // the one chunk of big.bin; small files live in packs
  test::writeFile(source(docs) / "sub" / "other.txt", "other\n");
  backup();
  const auto before = chain(docs);
  ASSERT_EQ(before.size(), 2u);

  // Lost: the blob file is gone from the destination.
  const fs::path blobFile = objects.begin()->second;
  const fs::path kept = scratch.path() / "kept-blob";
  fs::rename(blobFile, kept);
  // Meanwhile the job fails where what follows validation meets the loss,
  // and deletes nothing; no backup ran between the runs, and no clock
  // stands for one.
  for (double days : {0.0, 1.01}) {
    daysAhead = days;
    (void)enforce();
    const auto held = chain(docs);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_TRUE(held[0].first.isEqualToBlobKey(before[0].first)) << "the head moved without a backup between";
  }
  daysAhead = 0;
  EXPECT_TRUE(fs::exists(kept));
  const fs::path aside = scratch.path() / "big.bin.aside";
  fs::rename(source(docs) / "big.bin", aside);
  backup();
  const auto withoutFile = chain(docs);
  ASSERT_EQ(withoutFile.size(), 3u);
  owner.heads.clear();
  VOG_ASSERT_OK(enforce());
  EXPECT_TRUE(owner.heads.empty()) << "validation's head moves are not reported";
  auto after = chain(docs);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_FALSE(after[0].first.isEqualToBlobKey(withoutFile[0].first));
  EXPECT_FALSE(after[0].second.hasMissingNodes());
  auto repo = openRepo(docs);
  for (std::size_t i = 1; i < after.size(); ++i) {
    const Commit& commit = after[i].second;
    EXPECT_TRUE(commit.hasMissingNodes());
    auto tree = repo->treeForBlobKey(commit.treeBlobKey());
    VOG_ASSERT_OK(tree);
    EXPECT_EQ(tree->childNodeWithName("big.bin"), nullptr);
    EXPECT_NE(tree->missingChildNodeWithName("big.bin"), nullptr);
    EXPECT_NE(tree->childNodeWithName("sub"), nullptr);
  }
  EXPECT_EQ(after[2].second.creationDate(), before[1].second.creationDate());
  // The rest still restores: everything but the missing file.
  for (const auto& [key, commit] : after) {
    EXPECT_EQ(restoreCheck(docs, key, commit, "--exclude big.bin"), 0) << checkOutput;
  }

  // The blob comes back: the file is a child again and the chain is whole.
  fs::rename(kept, blobFile);
  VOG_ASSERT_OK(enforce());
  auto back = chain(docs);
  ASSERT_EQ(back.size(), 3u);
  for (std::size_t i = 1; i < back.size(); ++i) {
    const Commit& commit = back[i].second;
    EXPECT_FALSE(commit.hasMissingNodes());
    auto tree = repo->treeForBlobKey(commit.treeBlobKey());
    VOG_ASSERT_OK(tree);
    EXPECT_NE(tree->childNodeWithName("big.bin"), nullptr);
    EXPECT_TRUE(tree->missingNodes().empty());
  }
  // Trees and commits are stored deterministically: the original chain again.
  EXPECT_TRUE(back[0].first.isEqualToBlobKey(withoutFile[0].first));
  expectEveryKeptCommitRestores();
}

// What one validation finds missing, and what another finds missing later,
// say nothing unless they are the same objects and a backup ran between
// them (it stores again what the folder still holds): two unrelated losses
// (a listing that left an object out, then another) leave the head as it
// is. The chain is rewritten once every object missing was found missing
// by an earlier validation and by each since, with a backup after it. A
// record of the earlier form, which named the head alone, names no object.
TEST_F(EnforceTest, ValidationRewritesOnlyWhereTheSameObjectsWereFoundMissingBeforeABackup) {
  useLocalDestination();
  Bucket docs = addFolder("Docs");
  test::writeFile(source(docs) / "one.bin", test::noise(300'000, 11, 77));
  backup();
  const auto firstObjects = standaloneObjects();
  ASSERT_EQ(firstObjects.size(), 1u);
  test::writeFile(source(docs) / "two.bin", test::noise(300'000, 12, 77));
  backup();
  const auto objects = standaloneObjects();
  ASSERT_EQ(objects.size(), 2u);
  const fs::path one = firstObjects.begin()->second;
  fs::path two;
  for (const auto& [sha1, path] : objects) {
    if (!firstObjects.contains(sha1)) two = path;
  }
  const ValidationLossRecord record(targetUUID, kEnforceComputer, *docs.bucketUUID());
  test::writeFile(record.path(),
                  fmt::format("unreadable head 1\n{}Y\n{}\n", chain(docs)[0].first.sha1(),
                              static_cast<std::int64_t>(Date::now().timeIntervalSince1970()) - 2 * 86400));

  struct Step {
    bool backUp;          // a backup, with two.bin gone from the folder; else a validation
    const char* missing;  // the file whose object is gone
    bool rewrites;
  };
  std::optional<BlobKey> headBefore;
  for (const Step& step : {Step{false, "one.bin", false}, Step{false, "two.bin", false}, Step{true, "two.bin", false},
                           Step{false, "two.bin", true}}) {
    SCOPED_TRACE(fmt::format("{} {}", step.backUp ? "backup" : "validation", step.missing));
    for (const auto& [object, name] : {std::pair{one, "one.bin"}, std::pair{two, "two.bin"}}) {
      const fs::path aside = scratch.path() / (std::string(name) + ".aside");
      const bool lose = std::string_view(step.missing) == name;
      if (lose && fs::exists(object)) fs::rename(object, aside);
      if (!lose && fs::exists(aside)) fs::rename(aside, object);
    }
    if (step.backUp) {
      fs::rename(source(docs) / "two.bin", scratch.path() / "two.bin.source");
      backup();
      ASSERT_EQ(chain(docs).size(), 3u);
      headBefore = chain(docs)[0].first;
      continue;
    }
    if (!headBefore) headBefore = chain(docs)[0].first;
    (void)enforce();
    const auto now = chain(docs);
    EXPECT_EQ(now[0].first.isEqualToBlobKey(*headBefore), !step.rewrites);
    if (step.rewrites) {
      ASSERT_EQ(now.size(), 3u);
      auto tree = openRepo(docs)->treeForBlobKey(now[1].second.treeBlobKey());
      VOG_ASSERT_OK(tree);
      EXPECT_NE(tree->missingChildNodeWithName("two.bin"), nullptr);
      EXPECT_NE(tree->childNodeWithName("one.bin"), nullptr);
    }
  }
  EXPECT_FALSE(fs::exists(record.path())) << "a rewrite clears the record";
  fs::rename(scratch.path() / "two.bin.aside", two);
  VOG_ASSERT_OK(enforce());
  EXPECT_TRUE(chain(docs)[0].first.isEqualToBlobKey(*headBefore));
  expectEveryKeptCommitRestores();
}

// An unchanged repository validates without writing anything: same head.
TEST_F(EnforceTest, ValidationOfAWholeRepositoryChangesNothing) {
  useLocalDestination();
  Bucket docs = addFolder("Docs");
  test::writeFile(source(docs) / "a" / "b" / "c.txt", "c\n");
  test::writeFile(source(docs) / "big.bin", test::noise(200'000, 2, 77));
  backup();
  const auto before = chain(docs);
  remote->resetCallCounts();
  VOG_ASSERT_OK(enforce());
  const auto after = chain(docs);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].first.isEqualToBlobKey(before[0].first));
  expectEveryKeptCommitRestores();
}

// A head whose commit cannot be found (a listing that does not show it yet,
// or a commit lost): validation keeps the head as it is without failing,
// and the budget step, which cannot mark what that backup needs, deletes
// nothing and says why.
TEST_F(EnforceTest, AHeadWhoseCommitCannotBeReadIsKeptAndTheJobDeletesNothing) {
  useLocalDestination();
  Bucket docs = addFolder("Docs");
  test::writeFile(source(docs) / "big.bin", test::noise(200'000, 3, 77));
  backup();
  auto repo = openRepo(docs);
  auto ghost = BlobKey::createWithSHA1(std::string(40, 'e'), StorageType::S3, true, false);
  // Written straight to the destination: no job moves a head to a commit
  // that does not descend from it.
  VOG_ASSERT_OK(repo->doze().setHeadBlobKey(*ghost, *docs.bucketUUID()));
  // An unreferenced object that a run which went on would delete.
  test::writeFile(destination.path() / "vogbackups" / kEnforceComputer / "objects" / std::string(40, 'a'), "orphan");
  auto done = enforce();
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().isErrorWithDomain("BudgetEnforcerErrorDomain", -14)) << done.error().description();
  EXPECT_NE(done.error().description().find(fmt::format("the newest backup of folder Docs ({}), commit {}, cannot be "
                                                        "read at the destination this time",
                                                        *docs.bucketUUID(), ghost->sha1())),
            std::string::npos)
      << done.error().description();
  EXPECT_NE(done.error().description().find("nothing was deleted"), std::string::npos);
  auto head = openRepo(docs)->headBlobKey();
  VOG_ASSERT_OK(head);
  EXPECT_TRUE(head->isEqualToBlobKey(*ghost));
  EXPECT_TRUE(standaloneObjects().contains(std::string(40, 'a')));
  EXPECT_EQ(standaloneObjects().size(), 2u);
}

// ---- storage cost and budget ------------------------------------------------

TEST(S3UsageCalculatorTest, PricesComeFromTheRegionOrCountGigabytes) {
  const AWSRegion east = AWSRegion::usEast1();
  BackupParamSet aws(0, test::makeTarget(kAWSEndpoint), std::string(kEnforceComputer), false, false);
  S3UsageCalculator priced(aws, nullptr, nullptr, 2'000'000'000, 1'000'000'000, nullptr);
  EXPECT_DOUBLE_EQ(priced.s3DollarsPerGB(), east.s3StorageDollarsPerGBMonthStandard());
  EXPECT_DOUBLE_EQ(priced.s3GlacierDollarsPerGB(), east.glacierStorageDollarsPerGBMonth());
  EXPECT_DOUBLE_EQ(priced.committedDollars(),
                   2 * east.s3StorageDollarsPerGBMonthStandard() + east.glacierStorageDollarsPerGBMonth());
  BackupParamSet other(0, test::makeTarget("http://127.0.0.1:9/vog"), std::string(kEnforceComputer), false, false);
  S3UsageCalculator gigabytes(other, nullptr, nullptr, 1'000'000'000, 5'000'000'000, nullptr);
  EXPECT_DOUBLE_EQ(gigabytes.committedDollars(), 1.0);  // Glacier bytes cost nothing outside AWS
}

class BudgetTest : public EnforceTest {
 protected:
  // Three backups of one folder, each with a new big file in place of the
  // last: commit i needs only the standalone object of its own file.
  void threeBackups() {
    useLocalDestination();
    fs::remove_all(scratch.path() / "Docs");
    const Bucket docs = addFolder("Docs");
    test::writeFile(source(docs) / "small.txt", "stays\n");
    for (int i = 0; i < 3; ++i) {
      fs::remove(source(docs) / fmt::format("big{}.bin", i - 1));
      test::writeFile(source(docs) / fmt::format("big{}.bin", i), test::noise(300'000 + 1000 * i, 10 + i, 77));
      std::set<std::string> old = names(standaloneObjects());
      backup();
      std::set<std::string> now = names(standaloneObjects());
      std::set<std::string> added;
      std::ranges::set_difference(now, old, std::inserter(added, added.end()));
      ASSERT_FALSE(added.empty());
      objectOf.push_back(added);
    }
    ASSERT_EQ(chain(docs).size(), 3u);
  }

  // Keeps `keep` of the three commits with a budget midway between the cost
  // of keeping `keep` and `keep + 1` (the newest one always stays, even over
  // budget); what only dropped commits needed is deleted once the reflog
  // entries that name them are no longer recent.
  void expectBudgetKeeps(int keep) {
    threeBackups();
    const Bucket docs = docsFolder();
    const auto before = chain(docs);
    std::set<std::string> keptObjects;
    for (int i = 0; i < keep; ++i) keptObjects.insert(objectOf[2 - i].begin(), objectOf[2 - i].end());
    std::set<std::string> oneMore = keptObjects;
    if (keep < 3) oneMore.insert(objectOf[2 - keep].begin(), objectOf[2 - keep].end());
    setBudget(keep == 1   ? cost(keptObjects) / 2
              : keep == 3 ? cost(keptObjects) * 2
                          : (cost(keptObjects) + cost(oneMore)) / 2);
    owner.heads.clear();
    VOG_ASSERT_OK(enforce());

    const auto after = chain(docs);
    ASSERT_EQ(after.size(), static_cast<std::size_t>(keep));
    for (int i = 0; i < keep; ++i) EXPECT_EQ(after[i].second.creationDate(), before[i].second.creationDate());
    EXPECT_FALSE(after.back().second.parentCommitBlobKey().has_value());
    // While the recent reflog names the old head (this run's rewrite moved
    // it), what its chain needs stays: a head moved in error can be put back.
    EXPECT_EQ(names(standaloneObjects()), objectsOf({0, 1, 2}));
    if (keep < 3) {
      // Once those entries are no longer recent, a run deletes what only the
      // dropped commits needed, and rewrites nothing.
      forgetReflog(docs);
      VOG_ASSERT_OK(enforce());
      EXPECT_EQ(chain(docs).size(), static_cast<std::size_t>(keep));
      EXPECT_EQ(names(standaloneObjects()), keptObjects);
    }
    if (keep < 3) {
      ASSERT_EQ(owner.heads.size(), 1u);
      EXPECT_TRUE(owner.heads[0].rewrite);
      EXPECT_EQ(owner.heads[0].sha1, after[0].first.sha1());
    } else {
      EXPECT_TRUE(owner.heads.empty());
      EXPECT_TRUE(after[0].first.isEqualToBlobKey(before[0].first));
    }
    expectEveryKeptCommitRestores();
    // The next run finds nothing more to do.
    owner.heads.clear();
    VOG_ASSERT_OK(enforce());
    EXPECT_TRUE(owner.heads.empty());
    EXPECT_EQ(chain(docs).size(), static_cast<std::size_t>(keep));
    EXPECT_EQ(names(standaloneObjects()), keptObjects);
    expectEveryKeptCommitRestores();
  }
  // The folder's reflog entries are gone, as entries older than the kept
  // window would be.
  void forgetReflog(const Bucket& bucket) {
    const fs::path logs =
        destination.path() / "vogbackups" / kEnforceComputer / "bucketdata" / *bucket.bucketUUID() / "refs" / "logs";
    fs::remove_all(logs);
  }
  double price() const { return AWSRegion::usEast1().s3StorageDollarsPerGBMonthStandard(); }
  // The cost of the packs and the given objects.
  double cost(const std::set<std::string>& sha1s) {
    return static_cast<double>(packsSize() + sizeOf(sha1s)) * price() / 1e9;
  }
  void setBudget(std::optional<double> dollars) {
    target.setBudgetEnabled(dollars.has_value());
    target.setBudgetDollars(dollars.value_or(0));
  }

  Bucket& docsFolder() { return folders.front(); }
  // The standalone objects that only commit 0, 1 or 2 (oldest first) needs.
  std::vector<std::set<std::string>> objectOf;
  std::set<std::string> objectsOf(std::initializer_list<int> commits) {
    std::set<std::string> out;
    for (int i : commits) out.insert(objectOf.at(i).begin(), objectOf.at(i).end());
    return out;
  }
};

TEST_F(BudgetTest, ABudgetUnderTheNewestCommitKeepsOnlyIt) { expectBudgetKeeps(1); }
TEST_F(BudgetTest, ABudgetBetweenTwoAndThreeCommitsKeepsTwo) { expectBudgetKeeps(2); }
TEST_F(BudgetTest, ABudgetOverEverythingKeepsAll) { expectBudgetKeeps(3); }

TEST_F(BudgetTest, ABudgetEqualToTheCostKeepsTheCommit) {
  threeBackups();
  const Bucket docs = docsFolder();
  // Exactly what the calculator adds for two commits.
  setBudget(cost(objectsOf({2, 1})));
  VOG_ASSERT_OK(enforce());
  EXPECT_EQ(chain(docs).size(), 2u);
  expectEveryKeptCommitRestores();
}

TEST_F(BudgetTest, BudgetOffKeepsEveryCommitAndRemovesOnlyUnreferencedStandaloneObjects) {
  threeBackups();
  const Bucket docs = docsFolder();
  const auto before = chain(docs);
  const fs::path objectsDir = standaloneObjects().begin()->second.parent_path();
  test::writeFile(objectsDir / std::string(40, 'b'), "nobody needs me");
  const std::uint64_t packs = packsSize();
  setBudget(std::nullopt);
  owner.statuses.clear();
  VOG_ASSERT_OK(enforce());
  EXPECT_NE(std::ranges::find(owner.statuses, "Removing unreferenced objects at " + target.endpointDisplayName()),
            owner.statuses.end());
  EXPECT_EQ(chain(docs).size(), 3u);
  EXPECT_TRUE(chain(docs)[0].first.isEqualToBlobKey(before[0].first));
  EXPECT_EQ(names(standaloneObjects()), objectsOf({0, 1, 2}));
  EXPECT_EQ(packsSize(), packs) << "packs are never deleted";
  expectEveryKeptCommitRestores();
}

// Two folders hold the same file: its one stored object is paid once, so a
// budget that fits the newest commits plus that object once keeps the older
// commit of the first folder, which needs nothing new.
TEST_F(BudgetTest, ObjectsSharedByFoldersAreCountedOnce) {
  useLocalDestination();
  Bucket one = addFolder("One");
  Bucket two = addFolder("Two");
  const std::string shared = test::noise(400'000, 42, 77);
  test::writeFile(source(one) / "shared.bin", shared);
  test::writeFile(source(two) / "shared.bin", shared);
  backup();
  ASSERT_EQ(standaloneObjects().size(), 1u);
  const std::string sharedObject = standaloneObjects().begin()->first;
  test::writeFile(source(one) / "second.bin", test::noise(300'000, 43, 77));
  backup();
  ASSERT_EQ(standaloneObjects().size(), 2u);
  ASSERT_EQ(chain(one).size(), 2u);
  ASSERT_EQ(chain(two).size(), 1u);  // nothing changed there

  setBudget(cost(names(standaloneObjects())) * 1.000001);
  VOG_ASSERT_OK(enforce());
  // Counted twice, the shared object would put the newest commits alone over
  // this budget; counted once, every commit fits.
  EXPECT_EQ(chain(one).size(), 2u);
  EXPECT_EQ(chain(two).size(), 1u);
  EXPECT_TRUE(standaloneObjects().contains(sharedObject));
  expectEveryKeptCommitRestores();

  // And below the cost of the newest commits, each folder keeps its newest only.
  setBudget(cost({}) / 2);
  VOG_ASSERT_OK(enforce());
  EXPECT_EQ(chain(one).size(), 1u);
  EXPECT_EQ(names(standaloneObjects()).size(), 2u);  // the newest commits need both
  expectEveryKeptCommitRestores();
}

// ---- the enforce job: refusals, stops, failures -------------------------------

TEST_F(EnforceTest, TheJobRefusesWhileTheMainApplicationRuns) {
  useLocalDestination();
  mainAppRunning = true;
  auto done = enforce();
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().isErrorWithDomain("CommitterErrorDomain", -7));
  EXPECT_EQ(done.error().description(), "Vog is running; aborting commit rewrite");
  EXPECT_TRUE(owner.statuses.empty());
}

TEST_F(EnforceTest, SkipVariablesLeaveOutTheReloadWaitAndTheValidation) {
  useLocalDestination();
  Bucket docs = addFolder("Docs");
  test::writeFile(source(docs) / "a.txt", "a\n");
  backup();
  // The waits are 10, 30 and 30 seconds unless the test-only variable
  // shortens them; a value that is not a plain number keeps the real ones.
  struct Case {
    const char* skipValidate;
    const char* skipReload;
    const char* pauseMs;
    double slept;
    bool validated;
  } cases[] = {{nullptr, nullptr, nullptr, 70, true}, {nullptr, "1", nullptr, 60, true},
               {"1", nullptr, nullptr, 40, false},    {nullptr, nullptr, "250", 0.75, true},
               {"1", nullptr, "0", 0, false},         {nullptr, nullptr, "-5", 70, true},
               {nullptr, nullptr, "1e3", 70, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.skipValidate ? "skip-validate" : "-", c.skipReload ? "skip-reload" : "-",
                             c.pauseMs ? c.pauseMs : "-"));
    if (c.skipValidate)
      ::setenv("SKIP_VALIDATE", c.skipValidate, 1);
    else
      ::unsetenv("SKIP_VALIDATE");
    if (c.skipReload)
      ::setenv("SKIP_CACHE_RELOAD", c.skipReload, 1);
    else
      ::unsetenv("SKIP_CACHE_RELOAD");
    if (c.pauseMs)
      ::setenv("VOG_TEST_ENFORCE_PAUSE_MS", c.pauseMs, 1);
    else
      ::unsetenv("VOG_TEST_ENFORCE_PAUSE_MS");
    sleptSeconds = 0;
    owner.statuses.clear();
    VOG_ASSERT_OK(enforce());
    EXPECT_DOUBLE_EQ(sleptSeconds, c.slept);
    const bool validated = std::ranges::find(owner.statuses, "Validating backup data of Docs at " +
                                                                 target.endpointDisplayName()) != owner.statuses.end();
    EXPECT_EQ(validated, c.validated);
    EXPECT_EQ(owner.statuses.front(), "Validating backup data at " + target.endpointDisplayName());
  }
}

// A stop request (the owner refusing its next question) during any of the
// three waits for the listings to settle ends the job within a second, with
// the owner's error, instead of after the wait and as a success.
TEST_F(EnforceTest, AStopDuringAWaitForTheListingsEndsTheJobAtOnce) {
  useLocalDestination();
  Bucket docs = addFolder("Docs");
  test::writeFile(source(docs) / "a.txt", "a\n");
  backup();
  // The waits lie at 0-10 s (before listing), 10-40 s (after validation)
  // and 40-70 s (after the budget phase) of the job's sleeping.
  for (double stopAt : {4.5, 17.5, 52.5}) {
    SCOPED_TRACE(stopAt);
    sleptSeconds = 0;
    owner.onPause = [&](int) -> Result<PauseAnswer> {
      if (sleptSeconds >= stopAt) return fail("BackupWorkerErrorDomain", ErrorCode::AbortRequested, "abort requested");
      return PauseAnswer{};
    };
    auto done = enforce();
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().isErrorWithDomain("BackupWorkerErrorDomain", ErrorCode::AbortRequested))
        << done.error().description();
    EXPECT_LE(sleptSeconds, stopAt + 1.0);
  }
  owner.onPause = nullptr;
}

// Deletion needs the whole picture: a folder configuration that cannot be
// read, or a history that cannot be read to its end, fails the run before
// anything is rewritten or deleted.
TEST_F(BudgetTest, AnIncompletePictureDeletesNothing) {
  enum class Damage { UnreadableFolderConfiguration, MissingOlderCommit, MissingTreeOfAnOlderCommit };
  for (Damage damage :
       {Damage::UnreadableFolderConfiguration, Damage::MissingOlderCommit, Damage::MissingTreeOfAnOlderCommit}) {
    SCOPED_TRACE(static_cast<int>(damage));
    if (folders.empty()) threeBackups();
    const Bucket docs = docsFolder();
    auto repo = openRepo(docs);
    const auto original = chain(docs);
    const fs::path objectsDir = standaloneObjects().begin()->second.parent_path();
    test::writeFile(objectsDir / std::string(40, 'c'), "unreferenced");
    const auto objectsBefore = names(standaloneObjects());
    const fs::path bogusConfig =
        destination.path() / "vogbackups" / kEnforceComputer / "buckets" / "DEADBEEF-0000-0000-0000-000000000000";
    auto ghost = BlobKey::createWithSHA1(std::string(40, 'd'), StorageType::S3, true, false);
    switch (damage) {
      case Damage::UnreadableFolderConfiguration: test::writeFile(bogusConfig, "not a folder configuration"); break;
      case Damage::MissingOlderCommit: {
        // The newest commit now names a parent that is not there.
        auto rewired = repo->putCommit(Commit(original[0].second, *ghost));
        VOG_ASSERT_OK(rewired);
        VOG_ASSERT_OK(repo->setHeadBlobKey(*rewired, true));
        break;
      }
      case Damage::MissingTreeOfAnOlderCommit: {
        // A commit between the newest and the older ones whose tree is gone.
        const Commit& c = original[1].second;
        auto broken = repo->putCommit(Commit(c.author(), c.comment(), original[1].first, *ghost, c.location(),
                                             c.creationDate().addingSeconds(1), c.commitFailedFiles(), false, true,
                                             c.bucketXMLData()));
        VOG_ASSERT_OK(broken);
        auto head = repo->putCommit(Commit(original[0].second, *broken));
        VOG_ASSERT_OK(head);
        VOG_ASSERT_OK(repo->setHeadBlobKey(*head, true));
        break;
      }
    }
    const auto damagedChainHead = openRepo(docs)->headBlobKey();
    ::setenv("SKIP_VALIDATE", "1", 1);  // validation would mend the chain first
    setBudget(std::nullopt);            // every readable commit would be kept
    auto done = enforce();
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().isErrorWithDomain("BudgetEnforcerErrorDomain", -14)) << done.error().description();
    EXPECT_NE(done.error().description().find(damage == Damage::UnreadableFolderConfiguration
                                                  ? "DEADBEEF-0000-0000-0000-000000000000"
                                                  : *docs.bucketUUID()),
              std::string::npos)
        << done.error().description();
    EXPECT_EQ(names(standaloneObjects()), objectsBefore);
    auto headAfter = openRepo(docs)->headBlobKey();
    VOG_ASSERT_OK(headAfter);
    EXPECT_TRUE(headAfter->isEqualToBlobKey(*damagedChainHead));
    // Mend it for the next case.
    fs::remove(bogusConfig);
    fs::remove(objectsDir / std::string(40, 'c'));
    VOG_ASSERT_OK(openRepo(docs)->setHeadBlobKey(original[0].first, true));
    ::unsetenv("SKIP_VALIDATE");
  }
  expectEveryKeptCommitRestores();
}

// A stop request (-7) at each phase ends the job with it and leaves the
// repository as it was; the next run completes.
TEST_F(BudgetTest, AStopAtEachPhaseLeavesTheRepositoryAsItWas) {
  threeBackups();
  const Bucket docs = docsFolder();
  const auto before = chain(docs);
  const auto objectsBefore = names(standaloneObjects());
  setBudget(cost(objectsOf({2, 1})) * 1.0000001);  // keeps two, so older commits are selected
  const std::string endpoint = target.endpointDisplayName();
  struct Case {
    const char* phase;
    std::optional<std::string> refuseStatus;
    bool refusePauseInValidation;
    bool refusePauseInSelection;
  } cases[] = {
      {"start", "Validating backup data at", false, false},
      {"object lists", "Caching object list for", false, false},
      {"validation status", "Validating backup data of", false, false},
      {"validation pause", std::nullopt, true, false},
      {"budget status", "Enforcing budget on backup data at", false, false},
      {"selection pause", std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    owner.statuses.clear();
    owner.refuseStatus = c.refuseStatus;
    owner.onPause = [&](int) -> Result<PauseAnswer> {
      const bool selecting =
          std::ranges::find(owner.statuses, "Enforcing budget on backup data at " + endpoint) != owner.statuses.end();
      // Not the wait before listing, which asks too.
      const bool validating = std::ranges::any_of(
          owner.statuses, [](const std::string& s) { return s.starts_with("Validating backup data of"); });
      if ((c.refusePauseInValidation && validating && !selecting) || (c.refusePauseInSelection && selecting)) {
        return fail("BackupWorkerErrorDomain", ErrorCode::AbortRequested, "abort requested");
      }
      return PauseAnswer{};
    };
    auto done = enforce();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().code(), ErrorCode::AbortRequested) << done.error().description();
    const auto after = chain(docs);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(after[0].first.isEqualToBlobKey(before[0].first));
    EXPECT_EQ(names(standaloneObjects()), objectsBefore);
  }
  owner.refuseStatus.reset();
  owner.onPause = nullptr;
  expectEveryKeptCommitRestores();
  VOG_ASSERT_OK(enforce());
  EXPECT_EQ(chain(docs).size(), 2u);
  expectEveryKeptCommitRestores();
}

// A destination failure at each step of the rewrite and the deletion (what
// a kill at that point leaves): every kept commit still restores, and the
// next run completes. The deletions follow a rewrite made before, whose
// reflog entries are no longer recent (a rewrite's own entry keeps what the
// old chain needs).
TEST_F(BudgetTest, AFailureAtEachStepLeavesARestorableRepositoryThatTheNextRunCompletes) {
  struct Case {
    const char* step;
    Op op;
    std::uint64_t n;
    std::uint64_t times = 1;  // calls failing in a row from the n-th
    bool rewrittenBefore = false;
  } cases[] = {
      {"first read", Op::ContentsOfFile, 1},
      {"pack sizes", Op::SizeOfItem, 1},
      // A failed listing is tried once more.
      {"object list", Op::ListObjects, 1, 2},
      {"storing the new chain", Op::WriteData, 1},
      // The new chain's pack and index, then the head (its reflog entry
      // follows it).
      {"moving the head", Op::WriteData, 3},
      {"first deletion", Op::RemoveItem, 1, 1, true},
      {"second deletion", Op::RemoveItem, 2, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    folders.clear();
    snapshots.clear();
    objectOf.clear();
    // A fresh destination under a new UUID, so no cache of the last case applies.
    targetUUID = fmt::format("AAAAAAAA-BBBB-CCCC-DDDD-{:012}", &c - cases);
    fs::remove_all(destination.path());
    threeBackups();
    const Bucket docs = docsFolder();
    setBudget(cost({}) / 2);
    if (c.rewrittenBefore) {
      VOG_ASSERT_OK(enforce());
      forgetReflog(docs);
    }
    ::setenv("SKIP_VALIDATE", "1", 1);
    remote->resetCallCounts();
    for (std::uint64_t i = 0; i < c.times; ++i) {
      remote->failCall(c.op, c.n + i, Error("LocalRemoteFSErrorDomain", -1, "injected failure"));
    }
    auto done = enforce();
    remote->clearFaults();
    EXPECT_FALSE(done.has_value());
    expectEveryKeptCommitRestores();
    ::unsetenv("SKIP_VALIDATE");
    VOG_ASSERT_OK(enforce());
    EXPECT_EQ(chain(docs).size(), 1u);
    forgetReflog(docs);
    VOG_ASSERT_OK(enforce());
    EXPECT_EQ(names(standaloneObjects()), objectsOf({2}));
    expectEveryKeptCommitRestores();
  }
}

// SIGKILL of the process running the job, at a pause question of the
// validation, at the selection, right after a head moved (before anything is
// deleted) and a moment later (while deleting): every kept commit still
// restores and the next run completes.
TEST_F(BudgetTest, ASIGKILLAtEachPhaseLeavesARestorableRepositoryThatTheNextRunCompletes) {
  struct Case {
    const char* phase;
    int killAtPauseQuestion;  // 0: none; -1: the first one of the budget step
    bool killAtHeadChange;
    int killMillisAfterHeadChange;  // -1: none
  } cases[] = {
      {"validation", 1, false, -1},
      {"selection", -1, false, -1},
      {"head moved", 0, true, -1},
      {"deleting", 0, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    folders.clear();
    snapshots.clear();
    objectOf.clear();
    targetUUID = fmt::format("AAAAAAAA-BBBB-CCCC-EEEE-{:012}", &c - cases);
    fs::remove_all(destination.path());
    threeBackups();
    const Bucket docs = docsFolder();
    // Keeps two; room for the few bytes that rewritten commits add to the packs.
    setBudget((cost(objectsOf({2, 1})) + cost(objectsOf({2, 1, 0}))) / 2);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      // Head changes reach the owner; the parent hears of them on the pipe.
      class Relay : public EnforceOwner {
       public:
        Relay(int killAtPause, int fd, bool kill) : killAtPause_(killAtPause), fd_(fd), kill_(kill) {}
        Result<void> committerStatusMessageDidChange(const std::string& message) override {
          if (message.starts_with("Enforcing budget")) enforcing_ = true;
          return {};
        }
        Result<PauseAnswer> committerPauseRequested() override {
          ++questions_;
          if (questions_ == killAtPause_ || (killAtPause_ == -1 && enforcing_)) ::raise(SIGKILL);
          return PauseAnswer{};
        }
        void headBlobKeyForBucket(const Bucket&, const std::optional<BlobKey>&, const BlobKey&, bool) override {
          if (kill_) ::raise(SIGKILL);
          char x = 'h';
          (void)!::write(fd_, &x, 1);
        }

       private:
        int killAtPause_;
        int fd_;
        bool kill_;
        int questions_ = 0;
        bool enforcing_ = false;
      } relay(c.killAtPauseQuestion, pipeFds[1], c.killAtHeadChange);
      BackupParamSet bps(LOG_LEVEL_WARN, target, std::string(kEnforceComputer), false, false);
      Committer job(bps, relay);
      RepoClock clock;
      clock.sleep = [](std::chrono::milliseconds) {};
      job.setRepoClockForTesting(clock);
      job.setClockForTesting([] { return 0.0; }, [](double) {});
      job.setSupportsGlacierForTesting(false);
      job.setMainApplicationRunningForTesting(false);
      job.setTargetRegistryForTesting(nullptr);
      auto done = job.enforce();
      ::_exit(done ? 0 : 1);
    }
    ::close(pipeFds[1]);
    if (c.killMillisAfterHeadChange >= 0) {
      char x;
      if (::read(pipeFds[0], &x, 1) == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.killMillisAfterHeadChange));
        ::kill(child, SIGKILL);
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipeFds[0]);
    if (c.killMillisAfterHeadChange < 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    expectEveryKeptCommitRestores();
    VOG_ASSERT_OK(enforce());
    EXPECT_EQ(chain(docs).size(), 2u);
    expectEveryKeptCommitRestores();
    forgetReflog(docs);
    VOG_ASSERT_OK(enforce());
    EXPECT_EQ(names(standaloneObjects()), objectsOf({2, 1}));
  }
}

// A folder in the Glacier storage class: its objects and packs are priced
// at the region's Glacier price, so a budget that would keep one commit at
// the standard price keeps two.
TEST_F(BudgetTest, GlacierObjectsArePricedAtTheGlacierPrice) {
  useLocalDestination();
  Bucket cold = addFolder("Cold", StorageType::S3Glacier);
  for (int i = 0; i < 3; ++i) {
    fs::remove_all(source(cold));
    test::writeFile(source(cold) / fmt::format("big{}.bin", i), test::noise(300'000, 200 + i, 77));
    std::set<std::string> old = names(standaloneObjects(true));
    backup();
    std::set<std::string> added;
    std::ranges::set_difference(names(standaloneObjects(true)), old, std::inserter(added, added.end()));
    ASSERT_FALSE(added.empty());
    objectOf.push_back(added);
  }
  ASSERT_TRUE(standaloneObjects(false).empty());
  const AWSRegion east = AWSRegion::usEast1();
  const double standardPrice = east.s3StorageDollarsPerGBMonthStandard();
  const double glacierPrice = east.glacierStorageDollarsPerGBMonth();
  auto costAt = [&](const std::set<std::string>& objects) {
    return (static_cast<double>(packsSize(false)) * standardPrice +
            static_cast<double>(packsSize(true) + sizeOf(objects, true)) * glacierPrice) /
           1e9;
  };
  const double keepTwo = (costAt(objectsOf({2, 1})) + costAt(objectsOf({2, 1, 0}))) / 2;
  // Priced as standard storage, even the newest commit alone would not fit.
  ASSERT_LT(keepTwo, static_cast<double>(packsSize(false) + packsSize(true) + sizeOf(objectsOf({2}), true)) *
                         standardPrice / 1e9);
  setBudget(keepTwo);
  supportsGlacier = true;
  VOG_ASSERT_OK(enforce());
  EXPECT_EQ(chain(cold).size(), 2u);
  expectEveryKeptCommitRestores();
  forgetReflog(cold);
  VOG_ASSERT_OK(enforce());
  EXPECT_EQ(names(standaloneObjects(true)), objectsOf({2, 1}));
}

// Validation mends a chain: a commit whose tree is gone is left out and its
// child takes its parent; a missing commit cuts the chain there. The budget
// step then works on the mended chain.
TEST_F(BudgetTest, ValidationLeavesOutUnreadableCommitsOfAChain) {
  enum class Damage { CommitWithMissingTree, MissingParentCommit };
  for (Damage damage : {Damage::CommitWithMissingTree, Damage::MissingParentCommit}) {
    SCOPED_TRACE(static_cast<int>(damage));
    folders.clear();
    snapshots.clear();
    objectOf.clear();
    targetUUID = fmt::format("AAAAAAAA-BBBB-CCCC-FFFF-{:012}", static_cast<int>(damage));
    fs::remove_all(destination.path());
    threeBackups();
    const Bucket docs = docsFolder();
    auto repo = openRepo(docs);
    const auto original = chain(docs);
    auto ghost = BlobKey::createWithSHA1(std::string(40, 'd'), StorageType::S3, true, false);
    if (damage == Damage::CommitWithMissingTree) {
      const Commit& c = original[1].second;
      auto broken = repo->putCommit(Commit(c.author(), c.comment(), original[1].first, *ghost, c.location(),
                                           c.creationDate().addingSeconds(1), c.commitFailedFiles(), false, true,
                                           c.bucketXMLData()));
      VOG_ASSERT_OK(broken);
      auto head = repo->putCommit(Commit(original[0].second, *broken));
      VOG_ASSERT_OK(head);
      VOG_ASSERT_OK(repo->setHeadBlobKey(*head, true));
    } else {
      auto head = repo->putCommit(Commit(original[0].second, *ghost));
      VOG_ASSERT_OK(head);
      VOG_ASSERT_OK(repo->setHeadBlobKey(*head, true));
    }
    setBudget(std::nullopt);
    // One run's losses leave the head (and the job fails, deleting
    // nothing); a run after the next backup mends the chain.
    daysAhead = 0;
    auto headNow = [&] { return repo->headBlobKey().value_or(*ghost); };
    const BlobKey damagedHead = headNow();
    EXPECT_FALSE(enforce().has_value());
    EXPECT_TRUE(headNow().isEqualToBlobKey(damagedHead));
    (void)makeCommitter()->commit();
    VOG_ASSERT_OK(enforce());
    const auto after = chain(docs);
    const std::size_t expected = damage == Damage::CommitWithMissingTree ? 3 : 1;
    ASSERT_EQ(after.size(), expected);
    for (std::size_t i = 0; i < expected; ++i) {
      EXPECT_EQ(after[i].second.creationDate(), original[i].second.creationDate());
      EXPECT_TRUE(after[i].second.treeBlobKey().isEqualToBlobKey(original[i].second.treeBlobKey()));
    }
    EXPECT_FALSE(after.back().second.parentCommitBlobKey().has_value());
    // The chains the recent reflog names keep what they need, though a
    // commit or tree of them is not there; once those entries are no longer
    // recent, what only the cut-off commits needed is gone and what the
    // kept ones need stays.
    EXPECT_EQ(names(standaloneObjects()), objectsOf({0, 1, 2}));
    forgetReflog(docs);
    VOG_ASSERT_OK(enforce());
    EXPECT_EQ(chain(docs).size(), expected);
    EXPECT_EQ(names(standaloneObjects()),
              damage == Damage::CommitWithMissingTree ? objectsOf({0, 1, 2}) : objectsOf({2}));
    expectEveryKeptCommitRestores();
  }
}

// Switching the budget off while older commits are selected ends the run
// successfully with every chain and object as it was.
TEST_F(BudgetTest, SwitchingTheBudgetOffDuringSelectionStopsWithoutChanges) {
  threeBackups();
  const Bucket docs = docsFolder();
  const auto before = chain(docs);
  const auto objectsBefore = names(standaloneObjects());
  setBudget(cost(objectsOf({2, 1})) * 1.0000001);
  TargetFactory factory((scratch.path() / "targets").string(), std::nullopt);
  VOG_ASSERT_OK(factory.saveTarget(target));
  registry = &factory;
  const std::string enforcing = "Enforcing budget on backup data at " + target.endpointDisplayName();
  bool switched = false;
  owner.onPause = [&](int) -> Result<PauseAnswer> {
    if (!switched && std::ranges::find(owner.statuses, enforcing) != owner.statuses.end()) {
      switched = true;
      Target off = target;
      off.setBudgetEnabled(false);
      VOG_EXPECT_OK(factory.saveTarget(off));
    }
    return PauseAnswer{};
  };
  owner.heads.clear();
  VOG_ASSERT_OK(enforce());
  EXPECT_TRUE(switched);
  EXPECT_TRUE(owner.heads.empty());
  EXPECT_TRUE(chain(docs)[0].first.isEqualToBlobKey(before[0].first));
  EXPECT_EQ(names(standaloneObjects()), objectsBefore);
  registry = nullptr;
}

// Two folders whose older commits have the same date: the folder later in
// UUID order is offered first, so the same repository always gives the same
// decision.
TEST_F(BudgetTest, EqualDatesAreBrokenByFolderOrder) {
  useLocalDestination();
  Bucket a = addFolder("A");
  Bucket b = addFolder("B");
  std::map<std::string, std::set<std::string>> olderObjects;  // folder UUID to its older commit's objects
  for (int round = 0; round < 2; ++round) {
    for (const Bucket* f : {&a, &b}) {
      fs::remove_all(source(*f));
      test::writeFile(source(*f) / "big.bin", test::noise(300'000, 100 + round * 10 + (f == &b), 77));
    }
    std::set<std::string> old = names(standaloneObjects());
    backup();
    if (round == 0) {
      for (const Bucket* f : {&a, &b}) {
        auto repo = openRepo(*f);
        auto head = chain(*f);
        std::unordered_set<std::string> sha1s;
        VOG_ASSERT_OK(repo->addSHA1sForCommitBlobKey(head[0].first, sha1s));
        for (const auto& o : names(standaloneObjects())) {
          if (sha1s.contains(o)) olderObjects[*f->bucketUUID()].insert(o);
        }
      }
    }
  }
  // Give both older commits one date.
  const Date sameDate = chain(a)[1].second.creationDate();
  for (const Bucket* f : {&a, &b}) {
    auto repo = openRepo(*f);
    auto commits = chain(*f);
    ASSERT_EQ(commits.size(), 2u);
    const Commit& o = commits[1].second;
    snapshots[{*f->bucketUUID(), sameDate.millisSince1970()}] =
        snapshots[{*f->bucketUUID(), o.creationDate().millisSince1970()}];
    auto older = repo->putCommit(Commit(o.author(), o.comment(), std::nullopt, o.treeBlobKey(), o.location(), sameDate,
                                        o.commitFailedFiles(), o.hasMissingNodes(), o.isComplete(), o.bucketXMLData()));
    VOG_ASSERT_OK(older);
    auto newer = repo->putCommit(Commit(commits[0].second, *older));
    VOG_ASSERT_OK(newer);
    VOG_ASSERT_OK(repo->setHeadBlobKey(*newer, true));
  }
  const std::string later = std::max(*a.bucketUUID(), *b.bucketUUID());
  const std::string earlier = std::min(*a.bucketUUID(), *b.bucketUUID());
  ASSERT_EQ(sizeOf(olderObjects[later]), sizeOf(olderObjects[earlier]));
  std::set<std::string> keep = names(standaloneObjects());
  for (const auto& o : olderObjects[earlier]) keep.erase(o);
  // Room for one older commit only.
  setBudget(cost(keep) * 1.0000001);
  VOG_ASSERT_OK(enforce());
  const Bucket& laterFolder = *a.bucketUUID() == later ? a : b;
  const Bucket& earlierFolder = *a.bucketUUID() == later ? b : a;
  EXPECT_EQ(chain(laterFolder).size(), 2u);
  EXPECT_EQ(chain(earlierFolder).size(), 1u);
  expectEveryKeptCommitRestores();
}

// Over moto_server, where the endpoint is no AWS region: the budget counts
// gigabytes, and 0 keeps the newest commit of each folder only.
TEST_F(EnforceTest, ABudgetOfZeroGigabytesAtMotoServerKeepsTheNewestCommitOnly) {
  if (!useMotoDestination()) VOG_SKIP_FOR_MISSING_PEER("moto_server did not start");
  Bucket docs = addFolder("Docs");
  for (int i = 0; i < 2; ++i) {
    test::writeFile(source(docs) / fmt::format("file{}.bin", i), test::noise(200'000, 60 + i, 77));
    backup();
  }
  ASSERT_EQ(chain(docs).size(), 2u);
  target.setBudgetEnabled(true);
  target.setBudgetGB(0);
  owner.heads.clear();
  VOG_ASSERT_OK(enforce());
  ASSERT_EQ(chain(docs).size(), 1u);
  ASSERT_EQ(owner.heads.size(), 1u);
  EXPECT_TRUE(owner.heads[0].rewrite);
  expectEveryKeptCommitRestores();
}

}  // namespace
}  // namespace vog
