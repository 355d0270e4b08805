// The cleanup job (Committer::removeUnreferencedObjects and ObjectCleaner)
// over repositories made by real backups, on the local-folder double and on
// moto_server. It must remove exactly the standalone objects that no commit
// of any folder references, never a pack; refuse to delete anything when the
// picture of the computer's backups is incomplete (a skipped folder
// configuration, a commit or tree that cannot be read, a failed head read);
// stop cleanly on the owner's -7 at each phase; and leave, after a failure or
// a SIGKILL at any phase, a destination on which the independent restore
// check passes for every kept commit and the next run completes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/BackupParamSet.h"
#include "engine/Committer.h"
#include "engine/ObjectCleaner.h"
#include "destinations/ForwardingTargetConnection.h"
#include "groundwork/crypto/SHA1Hash.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/shared/Log.h"
#include "repository/MutableTree.h"
#include "repository/Repo.h"
#include "repository/StorageTestSupport.h"
#include "repository/TargetObjectSet.h"
#include "support/LocalTargetConnection.h"
#include "support/Provisioner.h"
#include "support/ResultAssertions.h"
#include "support/TestData.h"
#include "support/TestFiles.h"

namespace vog {
namespace {

namespace fs = std::filesystem;
using Op = test::LocalRemoteFS::Operation;

constexpr const char* kCleanerPassword = "cleanup password";
constexpr const char* kCleanerComputer = "0C1EA000-1111-2222-3333-444444444444";

// The job's owner. The stop flag and the counters may be set and read from
// another thread (a test thread asking for a stop), so they are atomics.
class CleanerOwner : public CommitterDelegate {
 public:
  bool committerShouldRetryOnTransientError(Error& error) override {
    ++retryQuestions;
    if (blockOnRetryPipe >= 0) {
      char c = 'r';
      (void)!::write(blockOnRetryPipe, &c, 1);
      for (;;) ::pause();  // the parent kills us here
    }
    if (stopOnRetry) error = Error("BackupWorkerErrorDomain", ErrorCode::AbortRequested, "abort requested");
    return false;
  }
  Result<PauseAnswer> committerPauseRequested() override { return PauseAnswer{}; }
  Result<void> committerAddedToTotal(std::uint64_t) override { return {}; }
  Result<void> committerStatusMessageDidChange(const std::string& message) override {
    const int n = ++statusCount;
    statuses.push_back(message);
    if (onStatus) onStatus(n);
    if (blockAtStatus == n) {
      char c = 's';
      (void)!::write(blockPipe, &c, 1);
      for (;;) ::pause();
    }
    if (stopRequested.load() || stopAtStatus == n) {
      return fail("BackupWorkerErrorDomain", ErrorCode::AbortRequested, "abort requested");
    }
    return {};
  }
  Result<void> committerAddedToTransferred(std::uint64_t, bool, std::optional<HTTPThrottle>*) override { return {}; }
  void committerSubtractedFromTransferred(std::uint64_t) override {}
  void headBlobKeyForBucket(const Bucket& bucket, const std::optional<BlobKey>&, const BlobKey& to, bool) override {
    heads[bucket.bucketUUID().value_or("")].push_back(to.sha1());
  }
  void headBlobKeyWasDeletedForBucket(const Bucket&) override {}
  void bucketCommitterDidSucceedForBucketUUID(const std::string&) override {}
  void bucketCommitterDidFailForBucketUUID(const std::string& uuid, const Error& error) override {
    failures.push_back(uuid + ": " + error.description());
  }

  std::function<void(int)> onStatus;
  std::atomic<bool> stopRequested{false};
  std::atomic<int> statusCount{0};
  std::atomic<int> retryQuestions{0};
  int stopAtStatus = 0;
  bool stopOnRetry = false;
  int blockAtStatus = 0;
  int blockPipe = -1;
  int blockOnRetryPipe = -1;
  std::vector<std::string> statuses;
  std::map<std::string, std::vector<std::string>> heads;
  std::vector<std::string> failures;
};

// A connection to the local double whose removals stop for good at the n-th
// one (counted over every connection of the process) after telling a pipe:
// a SIGKILL then lands in the middle of the sweep.
class BlockingRemovalConnection final : public ForwardingTargetConnection {
 public:
  BlockingRemovalConnection(const Target& target, std::shared_ptr<test::LocalRemoteFS> remoteFS)
      : inner_(target, std::move(remoteFS)) {}
  static void install(std::shared_ptr<test::LocalRemoteFS> remoteFS, int blockAt, int pipe) {
    blockAt_ = blockAt;
    pipe_ = pipe;
    Target::setConnectionMakerForTesting([remoteFS](const Target& target) -> Result<std::unique_ptr<TargetConnection>> {
      return std::make_unique<BlockingRemovalConnection>(target, remoteFS);
    });
  }
  Result<ObjectsBySHA1> objectsBySHA1ForTargetEndpoint(const EndpointURL& endpoint, bool isGlacier,
                                                       std::string_view computerUUID,
                                                       TargetConnectionDelegate* delegate) override {
    return inner_.objectsBySHA1ForTargetEndpoint(endpoint, isGlacier, computerUUID, delegate);
  }
  Result<void> removeItemAtPath(std::string_view path, TargetConnectionDelegate* delegate) override {
    if (++removals_ == blockAt_) {
      char c = 'd';
      (void)!::write(pipe_, &c, 1);
      for (;;) ::pause();
    }
    return inner_.removeItemAtPath(path, delegate);
  }

 private:
  BaseTargetConnection& forwardedBase() override { return inner_.base(); }
  test::LocalTargetConnection inner_;
  static inline std::atomic<int> removals_{0};
  static inline int blockAt_ = 0;
  static inline int pipe_ = -1;
};

class ObjectCleanerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldLogLevel = currentLogLevel();
    setLogLevel(LOG_LEVEL_ERROR);
    test::useInMemoryKeychain();
  }
  void TearDown() override {
    test::LocalTargetConnection::uninstallConnectionMaker();
    setLogLevel(static_cast<std::uint32_t>(oldLogLevel));
  }

  void useLocalDestination() {
    fs::create_directories(destination.path());
    remote = std::make_shared<test::LocalRemoteFS>(destination.path());
    test::LocalTargetConnection::installAsConnectionMaker(remote);
    target = test::makeTarget("http://127.0.0.1/vogbackups", test::kTargetUUID);
    provision();
  }
  // False when moto_server is not there (the caller skips, or fails under CI).
  bool useMotoDestination() {
    moto = test::sharedMoto();
    if (moto == nullptr) return false;
    s3Bucket = fmt::format("cleanup{}", ++counter);
    target = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto->port(), s3Bucket), test::kTargetUUID);
    const auto ready =
        test::Provisioner(target, kCleanerComputer).prepareS3Destination(s3Bucket, "secret", kCleanerPassword);
    EXPECT_TRUE(ready.has_value()) << ready.error().description();
    return ready.has_value();
  }
  void provision() {
    const auto ready = test::Provisioner(target, kCleanerComputer).prepareDestination("secret", kCleanerPassword);
    ASSERT_TRUE(ready.has_value()) << ready.error().description();
  }
  std::string addFolder(const fs::path& path, const std::string& name) {
    test::Provisioner p(target, kCleanerComputer);
    test::Provisioner::FolderSpec spec;
    spec.localPath = path.string();
    spec.bucketName = name;
    auto bucket = p.createFolder(spec, kCleanerPassword);
    EXPECT_TRUE(bucket.has_value()) << bucket.error().description();
    return bucket ? bucket->bucketUUID().value_or("") : "";
  }

  std::unique_ptr<Committer> makeCommitter(CleanerOwner& owner) {
    BackupParamSet bps(LOG_LEVEL_ERROR, target, std::string(kCleanerComputer), false, false);
    auto committer = std::make_unique<Committer>(bps, owner);
    committer->setRepoClockForTesting(fastClock());
    committer->setSupportsGlacierForTesting(false);
    return committer;
  }
  static RepoClock fastClock() {
    RepoClock clock;
    clock.sleep = [](std::chrono::milliseconds) {};
    return clock;
  }
  void backup(CleanerOwner& owner) {
    auto done = makeCommitter(owner)->commit();
    ASSERT_TRUE(done.has_value()) << done.error().description();
    ASSERT_TRUE(owner.failures.empty()) << owner.failures.front();
  }
  Result<void> cleanup(CleanerOwner& owner) { return makeCommitter(owner)->removeUnreferencedObjects(); }

  // Two folders that share a file, backed up twice; between the jobs A's own
  // file changes. Each commit's source is kept as a copy for the restore
  // check; A's first commit is dropped from its chain afterwards when asked.
  void makeTwoFoldersWithHistory() {
    const fs::path a = source.path() / "A", b = source.path() / "B";
    fs::create_directories(a / "sub");
    fs::create_directories(b);
    test::writeFile(a / "shared", test::noise(300'000, 1, 7));
    test::writeFile(a / "own", test::noise(300'000, 2, 7));
    test::writeFile(a / "sub" / "note.txt", "a small note, stored in a pack\n");
    test::writeFile(b / "shared", test::noise(300'000, 1, 7));
    test::writeFile(b / "own", test::noise(300'000, 3, 7));
    folderA = addFolder(a, "A");
    folderB = addFolder(b, "B");
    CleanerOwner first;
    backup(first);
    snapshot(folderA, a, first.heads[folderA].back());
    snapshot(folderB, b, first.heads[folderB].back());
    objectsAfterFirstJob = standaloneObjects();

    test::writeFile(a / "own", test::noise(300'000, 4, 7));
    CleanerOwner second;
    backup(second);
    ASSERT_EQ(second.heads[folderA].size(), 1u);
    snapshot(folderA, a, second.heads[folderA].back());
  }
  // The source as the commit saw it, for checking that commit later.
  void snapshot(const std::string& folder, const fs::path& dir, const std::string& commit) {
    const fs::path copy = scratch.path() / fmt::format("snap{}", ++snapshots);
    ASSERT_NO_FATAL_FAILURE(test::copyFolder(dir, copy));
    keptCommits[folder].emplace_back(commit, copy);
  }

  Result<std::unique_ptr<Repo>> openRepo(const std::string& folder) {
    auto list = Bucket::bucketsWithTarget(target, kCleanerComputer, false, nullptr);
    if (!list) return std::unexpected(list.error());
    for (Bucket& bucket : list->buckets) {
      if (bucket.bucketUUID() == folder) {
        auto repo = Repo::create(bucket, false, nullptr, nullptr, nullptr, nullptr);
        if (repo) (*repo)->setClock(fastClock());
        return repo;
      }
    }
    return fail("test", -1, "no such folder");
  }
  // Moves the folder's head to a copy of its head commit with another parent
  // (none drops every older commit, as a budget rewrite can) or another tree.
  void rewriteHead(const std::string& folder, std::optional<BlobKey> parent,
                   std::optional<BlobKey> tree = std::nullopt, std::string* newHead = nullptr) {
    auto repo = openRepo(folder);
    ASSERT_TRUE(repo.has_value()) << repo.error().description();
    auto head = (*repo)->headBlobKey();
    VOG_ASSERT_OK(head);
    auto commit = (*repo)->commitForBlobKey(*head);
    VOG_ASSERT_OK(commit);
    Commit rewritten(*commit, parent);
    if (tree) {
      rewritten = Commit(commit->author(), commit->comment(), parent, *tree, commit->location(),
                         commit->creationDate(), commit->commitFailedFiles(), commit->hasMissingNodes(),
                         commit->isComplete(), commit->bucketXMLData());
    }
    auto key = (*repo)->putCommit(rewritten);
    VOG_ASSERT_OK(key);
    VOG_ASSERT_OK((*repo)->setHeadBlobKey(*key, true));
    if (newHead) *newHead = key->sha1();
  }
  // The folder's reflog entries are gone, as entries older than the kept
  // window would be: what only the commits they named reach is unreferenced.
  void forgetReflog(const std::string& folder) {
    const std::string prefix =
        fmt::format("{}/{}/bucketdata/{}/refs/logs/master", target.endpoint().path(), kCleanerComputer, folder);
    auto connection = target.newConnection();
    VOG_ASSERT_OK(connection);
    auto paths = (*connection)->pathsWithPrefix(prefix, nullptr);
    VOG_ASSERT_OK(paths);
    ASSERT_FALSE(paths->empty());
    for (const std::string& path : *paths) VOG_ASSERT_OK((*connection)->removeItemAtPath(path, nullptr));
  }
  static BlobKey madeUpKey(std::uint32_t seed) {
    auto sha1 = SHA1Hash::hashData(test::noise(64, seed, 7));
    return *BlobKey::createWithSHA1(*sha1, StorageType::S3, true, false);
  }

  fs::path computerDir() const { return destination.path() / "vogbackups" / kCleanerComputer; }
  // The SHA-1 names of the computer's standalone objects.
  std::set<std::string> standaloneObjects() const {
    std::set<std::string> out;
    if (!fs::exists(computerDir() / "objects")) return out;
    for (const auto& e : fs::recursive_directory_iterator(computerDir() / "objects")) {
      if (e.is_regular_file()) out.insert(e.path().filename().string());
    }
    return out;
  }
  // Every file of the pack sets with its bytes.
  std::map<std::string, std::string> packFiles() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(computerDir() / "packsets")) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      out[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
  // Orphans as an interrupted backup leaves them: objects named by the SHA-1
  // of their bytes that no commit reaches.
  std::set<std::string> plantOrphans(int count) {
    std::set<std::string> out;
    for (int i = 0; i < count; ++i) {
      const std::string data = test::noise(70'000, 100 + i, 7);
      const std::string sha1 = *SHA1Hash::hashData(data);
      const Bytes bytes(data.begin(), data.end());
      EXPECT_TRUE(
          remote->writeData(bytes, fmt::format("/vogbackups/{}/objects/{}", kCleanerComputer, sha1), nullptr, nullptr)
              .has_value());
      out.insert(sha1);
    }
    dropObjectListCache();
    return out;
  }
  // The next job lists the destination anew.
  void dropObjectListCache() {
    auto set = TargetObjectSet::create(target, StorageType::S3, kCleanerComputer, true, nullptr);
    VOG_ASSERT_OK(set);
  }

  int restoreCheck(const std::string& folder, const fs::path& src, const std::string& commit,
                   const std::string& extra = "") {
    const fs::path reportFile = scratch.path() / "report.json";
    std::string where, python = test::stdlibPython3();
    if (remote) {
      where = fmt::format("--local {}", test::shellQuoted(destination.path().string()));
    } else {
      where = fmt::format("--s3 http://127.0.0.1:{}", moto->port());
      python = "python3";
    }
    const std::string cmd = fmt::format(
        "RESTORE_CHECK_PASSWORD={} {} {} {} --endpoint-path {} --computer {} --bucket {} --source {} "
        "--commit {}Y --report {} {} 2>&1",
        test::shellQuoted(kCleanerPassword), python,
        test::shellQuoted((test::supportDir() / "restore_check.py").string()), where,
        test::shellQuoted(target.endpoint().path()), kCleanerComputer, folder, test::shellQuoted(src.string()), commit,
        test::shellQuoted(reportFile.string()), extra);
    int status = -1;
    output = test::runCommand(cmd, &status);
    std::ifstream in(reportFile);
    report = nlohmann::json::parse(in, nullptr, false);
    fs::remove(reportFile);
    return status;
  }
  // The independent restore check of every commit that is still kept.
  void expectEveryKeptCommitRestores() {
    for (const auto& [folder, commits] : keptCommits) {
      for (const auto& [commit, src] : commits) {
        EXPECT_EQ(restoreCheck(folder, src, commit), 0) << folder << " " << commit << "\n" << output;
      }
    }
  }

  test::ScratchLibrary library;
  test::ScratchDir scratch;
  test::ScratchDir destination;
  test::ScratchDir source;
  std::shared_ptr<test::LocalRemoteFS> remote;
  test::PeerProcess* moto = nullptr;
  std::string s3Bucket;
  Target target = test::makeTarget("http://127.0.0.1/none");
  std::string folderA, folderB;
  std::map<std::string, std::vector<std::pair<std::string, fs::path>>> keptCommits;
  std::set<std::string> objectsAfterFirstJob;
  int snapshots = 0;
  std::string output;
  nlohmann::json report;
  std::int32_t oldLogLevel = 0;
  static inline int counter = 0;
};

TEST_F(ObjectCleanerTest, RemovesExactlyTheUnreferencedStandaloneObjectsAndNeverAPack) {
  useLocalDestination();
  makeTwoFoldersWithHistory();
  ASSERT_EQ(objectsAfterFirstJob.size(), 3u);  // the shared file once, and each folder's own file
  const auto objectsAfterSecondJob = standaloneObjects();
  ASSERT_EQ(objectsAfterSecondJob.size(), 4u);

  // Nothing unreferenced yet: every commit of both chains is kept.
  {
    CleanerOwner owner;
    auto done = cleanup(owner);
    ASSERT_TRUE(done.has_value()) << done.error().description();
    EXPECT_EQ(standaloneObjects(), objectsAfterSecondJob);
    // The job's status, then one per commit marked (A has two, B one).
    EXPECT_EQ(std::count(owner.statuses.begin(), owner.statuses.end(), "Removing unreferenced objects at 127.0.0.1"),
              1 + 3);
  }
  expectEveryKeptCommitRestores();

  // A's first commit leaves the chain. While the reflog names A's old head,
  // what its chain needs stays (the head may have been moved in error);
  // then the entries age out, and A's old file is referenced by no commit.
  rewriteHead(folderA, std::nullopt);
  const auto orphans = plantOrphans(2);
  {
    CleanerOwner owner;
    auto done = cleanup(owner);
    ASSERT_TRUE(done.has_value()) << done.error().description();
    std::set<std::string> kept = objectsAfterSecondJob;
    EXPECT_EQ(standaloneObjects(), kept);
    expectEveryKeptCommitRestores();
  }
  keptCommits[folderA].erase(keptCommits[folderA].begin());
  forgetReflog(folderA);
  const auto packsBefore = packFiles();
  CleanerOwner owner;
  auto done = cleanup(owner);
  ASSERT_TRUE(done.has_value()) << done.error().description();

  const auto after = standaloneObjects();
  std::set<std::string> removed;
  std::set<std::string> before = objectsAfterSecondJob;
  before.insert(orphans.begin(), orphans.end());
  std::ranges::set_difference(before, after, std::inserter(removed, removed.end()));
  EXPECT_TRUE(std::ranges::includes(removed, orphans));
  EXPECT_EQ(removed.size(), orphans.size() + 1) << "only A's old file may go besides the orphans";
  for (const auto& sha1 : removed) {
    EXPECT_TRUE(orphans.contains(sha1) || objectsAfterFirstJob.contains(sha1)) << sha1;
  }
  // Packs stay byte for byte, though A's dropped commit and its trees are in them.
  EXPECT_EQ(packFiles(), packsBefore);
  // Heads stay where they were: cleanup rewrites nothing.
  EXPECT_TRUE(owner.heads.empty());
  expectEveryKeptCommitRestores();

  // The object list forgot them too: a second run finds nothing to do and
  // a backup afterwards still stores only what it needs.
  remote->resetCallCounts();
  CleanerOwner again;
  VOG_ASSERT_OK(cleanup(again));
  EXPECT_EQ(remote->callCount(Op::RemoveItem), 0u);
  CleanerOwner next;
  backup(next);
  expectEveryKeptCommitRestores();
}

TEST_F(ObjectCleanerTest, MarksEachDistinctTreeOnceAndKeepsDataSharedWithAMissingNode) {
  useLocalDestination();
  makeTwoFoldersWithHistory();
  BackupParamSet bps(LOG_LEVEL_ERROR, target, std::string(kCleanerComputer), false, false);
  auto runCleaner = [&](std::uint64_t& treeLoads) -> Result<void> {
    auto objects = TargetObjectSet::create(target, StorageType::S3, kCleanerComputer, false, nullptr);
    if (!objects) return std::unexpected(objects.error());
    CleanerOwner owner;
    ObjectCleaner cleaner(bps, std::shared_ptr<TargetObjectSet>(std::move(*objects)), nullptr, owner, nullptr);
    auto done = cleaner.removeUnreferencedObjects();
    treeLoads = cleaner.treeLoadCount();
    return done;
  };
  // A's two commits share the unchanged "sub": A's two roots, "sub" once, B's root.
  std::uint64_t treeLoads = 0;
  VOG_ASSERT_OK(runCleaner(treeLoads));
  EXPECT_EQ(treeLoads, 4u);

  // A's head gets two missing nodes: one with the data of A's current file
  // (also referenced by a live node: kept) and one with the data of A's
  // first version (referenced only by the missing node once the first commit
  // is dropped: removed).
  auto repo = openRepo(folderA);
  VOG_ASSERT_OK(repo);
  auto head = (*repo)->headBlobKey();
  auto commit = (*repo)->commitForBlobKey(*head);
  auto tree = (*repo)->treeForBlobKey(commit->treeBlobKey());
  auto firstCommit = (*repo)->commitForBlobKey(*commit->parentCommitBlobKey());
  auto firstTree = (*repo)->treeForBlobKey(firstCommit->treeBlobKey());
  ASSERT_TRUE(tree.has_value() && firstTree.has_value());
  MutableTree withMissing(*tree);
  withMissing.setMissingChildNode(*tree->childNodeWithName("own"), "lost copy of own");
  withMissing.setMissingChildNode(*firstTree->childNodeWithName("own"), "lost first own");
  auto treeKey = (*repo)->putTree(withMissing);
  VOG_ASSERT_OK(treeKey);
  VOG_ASSERT_OK((*repo)->treesPackSet().commit());
  const std::string currentOwn = tree->childNodeWithName("own")->dataBlobKeys().front().sha1();
  const std::string firstOwn = firstTree->childNodeWithName("own")->dataBlobKeys().front().sha1();
  ASSERT_NE(currentOwn, firstOwn);
  repo->reset();
  std::string newHead;
  rewriteHead(folderA, std::nullopt, *treeKey, &newHead);
  keptCommits[folderA].clear();
  forgetReflog(folderA);

  VOG_ASSERT_OK(runCleaner(treeLoads));
  const auto after = standaloneObjects();
  EXPECT_TRUE(after.contains(currentOwn));
  EXPECT_FALSE(after.contains(firstOwn));
  EXPECT_EQ(after.size(), 3u);
  expectEveryKeptCommitRestores();
  // A's head restores but for the two names recorded as missing.
  EXPECT_EQ(restoreCheck(folderA, source.path() / "A", newHead), 1) << output;
  ASSERT_TRUE(report.is_object()) << output;
  EXPECT_EQ(report["mismatches"].size(), 2u) << output;
  for (const auto& m : report["mismatches"]) {
    EXPECT_NE(m.get<std::string>().find("recorded as a missing item"), std::string::npos) << m;
  }
}


// Each way the picture of the computer's backups can be incomplete: the job
// fails with an error naming the folder and deletes nothing. Once the cause
// is gone the next run removes the orphans.
TEST_F(ObjectCleanerTest, RefusesToDeleteAnythingOnAnIncompletePicture) {
  useLocalDestination();
  makeTwoFoldersWithHistory();
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::function<void()> repair;
    std::string named;  // what the error must name
  };
  const std::string unreadable = "DEADBEEF-0000-4000-8000-000000000001";
  std::string headA, headB;
  auto readHeads = [&] {
    headA = (*(*openRepo(folderA))->headBlobKey()).sha1();
    headB = (*(*openRepo(folderB))->headBlobKey()).sha1();
  };
  auto restoreHead = [&](const std::string& folder, const std::string& sha1) {
    auto repo = openRepo(folder);
    VOG_ASSERT_OK(repo);
    ASSERT_TRUE((*repo)->setHeadBlobKey(*BlobKey::createWithSHA1(sha1, StorageType::S3, true, false), true)
                    .has_value());
  };
  readHeads();
  std::unique_ptr<CleanerOwner> owner;
  const std::vector<Case> cases = {
      {"a folder configuration that does not parse is skipped by the folder list",
       [&] {
         auto stored = Bucket::encryptedPlistData(Bytes{'n', 'o', 't', ' ', 'x', 'm', 'l'}, kCleanerPassword);
         VOG_ASSERT_OK(stored);
         auto connection = target.newConnection();
         VOG_ASSERT_OK((*connection)->saveBucketPlistData(*stored, kCleanerComputer, unreadable, false, nullptr));
       },
       [&] {
         auto connection = target.newConnection();
         VOG_ASSERT_OK(
             (*connection)->deleteBucketPlistDataForComputerUUID(kCleanerComputer, unreadable, false, nullptr));
       },
       unreadable},
      {"a folder configuration that cannot be decrypted",
       [&] {
         auto stored = Bucket::encryptedPlistData(Bytes{'x'}, "another password");
         auto connection = target.newConnection();
         VOG_ASSERT_OK((*connection)->saveBucketPlistData(*stored, kCleanerComputer, unreadable, false, nullptr));
       },
       [&] {
         auto connection = target.newConnection();
         VOG_ASSERT_OK(
             (*connection)->deleteBucketPlistDataForComputerUUID(kCleanerComputer, unreadable, false, nullptr));
       },
       unreadable},
      {"A's chain ends at a commit that is not there", [&] { rewriteHead(folderA, madeUpKey(1)); },
       [&] { restoreHead(folderA, headA); }, "\"A\""},
      {"B's head commit names a tree that is not there", [&] { rewriteHead(folderB, std::nullopt, madeUpKey(2)); },
       [&] { restoreHead(folderB, headB); }, "\"B\""},
      {"A's reflog cannot be read after every head was marked (an outage, not an absent entry)",
       [&] {
         // Failed from the first read after every head's chain was marked
         // (A's one commit, then B's): A's reflog is read next.
         owner->onStatus = [&](int n) {
           if (n == 5) remote->failEveryCall(Op::ContentsOfFile, Error("UnixErrorDomain", ETIMEDOUT, "timed out"));
         };
         rewriteHead(folderA, std::nullopt);
       },
       [&] {
         remote->clearFaults();
         restoreHead(folderA, headA);
       },
       "\"A\""},
      {"B's head cannot be read after A was marked (an outage, not an absent head)",
       [&] {
         owner->onStatus = [&](int n) {
           if (n == 5) remote->failEveryCall(Op::ContentsOfFile, Error("UnixErrorDomain", ETIMEDOUT, "timed out"));
         };
       },
       [&] { remote->clearFaults(); }, "\"B\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto orphans = plantOrphans(1);
    const auto before = standaloneObjects();
    owner = std::make_unique<CleanerOwner>();
    c.damage();
    remote->resetCallCounts();
    auto done = cleanup(*owner);
    ASSERT_FALSE(done.has_value());
    EXPECT_NE(done.error().description().find(c.named), std::string::npos) << done.error().description();
    EXPECT_EQ(remote->callCount(Op::RemoveItem), 0u);
    EXPECT_EQ(standaloneObjects(), before);
    c.repair();
    CleanerOwner next;
    auto again = cleanup(next);
    ASSERT_TRUE(again.has_value()) << again.error().description();
    for (const auto& sha1 : orphans) EXPECT_FALSE(standaloneObjects().contains(sha1));
    expectEveryKeptCommitRestores();
  }
}

// The owner's stop (-7) at each of its calls: loading the lists (two
// statuses), the job's status, and the status after each commit marked.
TEST_F(ObjectCleanerTest, AStopAtEachPhaseEndsTheJobWithItsErrorAndDeletesNothing) {
  useLocalDestination();
  makeTwoFoldersWithHistory();
  const auto orphans = plantOrphans(2);
  const auto before = standaloneObjects();
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    CleanerOwner owner;
    owner.stopAtStatus = n;
    auto done = cleanup(owner);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().code(), ErrorCode::AbortRequested);
    EXPECT_EQ(done.error().description(), "abort requested");
    EXPECT_EQ(owner.statusCount.load(), n);
    EXPECT_EQ(standaloneObjects(), before);
  }
  // A stop asked from another thread while the job runs.
  CleanerOwner owner;
  std::thread stopper([&] { owner.stopRequested = true; });
  stopper.join();
  EXPECT_EQ(cleanup(owner).error().code(), ErrorCode::AbortRequested);
  CleanerOwner last;
  VOG_ASSERT_OK(cleanup(last));
  EXPECT_EQ(last.statusCount.load(), 6);
  for (const auto& sha1 : orphans) EXPECT_FALSE(standaloneObjects().contains(sha1));
  expectEveryKeptCommitRestores();
}

// A crash at each phase: the local double failing the n-th removal, and a
// SIGKILL of a forked job while it loads, marks, and sweeps. Afterwards every
// kept commit restores and the next run completes.
TEST_F(ObjectCleanerTest, AKillAtAnyPhaseLeavesARestorableDestinationAndTheNextRunCompletes) {
  useLocalDestination();
  makeTwoFoldersWithHistory();
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(fmt::format("removal {} fails", n));
    const auto orphans = plantOrphans(4);
    remote->resetCallCounts();
    remote->failCall(Op::RemoveItem, n, Error("UnixErrorDomain", EIO, "injected failure"));
    CleanerOwner owner;
    ASSERT_FALSE(cleanup(owner).has_value());
    remote->clearFaults();
    EXPECT_EQ(remote->callCount(Op::RemoveItem), static_cast<std::uint64_t>(n));
    expectEveryKeptCommitRestores();
    CleanerOwner next;
    VOG_ASSERT_OK(cleanup(next));
    for (const auto& sha1 : orphans) EXPECT_FALSE(standaloneObjects().contains(sha1));
    expectEveryKeptCommitRestores();
  }

  struct Kill {
    std::string phase;
    int blockAtStatus;   // block in the owner's n-th status call
    int blockAtRemoval;  // or in the n-th removal
  };
  for (const Kill& k : {Kill{"loading the object lists", 1, 0}, Kill{"marking", 5, 0}, Kill{"sweeping", 0, 3}}) {
    SCOPED_TRACE(k.phase);
    const auto orphans = plantOrphans(5);
    const auto before = standaloneObjects();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      if (k.blockAtRemoval > 0) BlockingRemovalConnection::install(remote, k.blockAtRemoval, fds[1]);
      CleanerOwner owner;
      owner.blockAtStatus = k.blockAtStatus;
      owner.blockPipe = fds[1];
      (void)cleanup(owner);
      ::_exit(3);
    }
    ::close(fds[1]);
    char c = 0;
    ASSERT_EQ(::read(fds[0], &c, 1), 1) << "the job never reached the phase";
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const auto afterKill = standaloneObjects();
    if (k.blockAtRemoval > 0) {
      EXPECT_EQ(before.size() - afterKill.size(), static_cast<std::size_t>(k.blockAtRemoval - 1));
    } else {
      EXPECT_EQ(afterKill, before);
    }
    expectEveryKeptCommitRestores();
    CleanerOwner next;
    auto done = cleanup(next);
    ASSERT_TRUE(done.has_value()) << done.error().description();
    for (const auto& sha1 : orphans) EXPECT_FALSE(standaloneObjects().contains(sha1));
    expectEveryKeptCommitRestores();
  }
}

TEST_F(ObjectCleanerTest, RemovesWhatADroppedCommitLeftBehindAtMotoServer) {
  if (!useMotoDestination()) VOG_SKIP_FOR_MISSING_PEER("moto_server did not start");
  const fs::path a = source.path() / "A";
  fs::create_directories(a);
  test::writeFile(a / "kept", test::noise(300'000, 7, 7));
  test::writeFile(a / "own", test::noise(300'000, 8, 7));
  folderA = addFolder(a, "A");
  CleanerOwner first;
  backup(first);
  auto s3 = target.s3();
  VOG_ASSERT_OK(s3);
  auto listObjects = [&] {
    std::set<std::string> out;
    auto paths = (*s3)->pathsWithPrefix(fmt::format("/{}/{}/objects/", s3Bucket, kCleanerComputer), nullptr);
    VOG_EXPECT_OK(paths);
    if (paths) {
      for (const auto& p : *paths) out.insert(p.substr(p.rfind('/') + 1));
    }
    return out;
  };
  const auto firstObjects = listObjects();
  ASSERT_EQ(firstObjects.size(), 2u);
  test::writeFile(a / "own", test::noise(300'000, 9, 7));
  CleanerOwner second;
  backup(second);
  snapshot(folderA, a, second.heads[folderA].back());
  std::string head;
  rewriteHead(folderA, std::nullopt, std::nullopt, &head);
  keptCommits[folderA].front().first = head;
  forgetReflog(folderA);
  ASSERT_EQ(listObjects().size(), 3u);

  CleanerOwner owner;
  auto done = cleanup(owner);
  ASSERT_TRUE(done.has_value()) << done.error().description();
  const auto after = listObjects();
  EXPECT_EQ(after.size(), 2u);
  std::size_t keptFromFirst = 0;
  for (const auto& sha1 : after) keptFromFirst += firstObjects.contains(sha1);
  EXPECT_EQ(keptFromFirst, 1u);  // "kept" stays, the first "own" goes
  expectEveryKeptCommitRestores();
}

}  // namespace
}  // namespace vog
