// The commit job end to end over the local-folder destination double: real
// folders backed up into a real repository (encrypted, packed, head moved),
// then read back through a Repo of its own. Covers what a run stores and
// reuses, empty files, links and FIFOs, checkpoints, pauses inside a file,
// vanished entries and volumes, per-folder failures and stop requests,
// archived folders, thinning, the migration seam, and the salt check.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/CommitterFaultFixture.h"
#include "engine/BackedUpFolders.h"
#include "engine/CommitGenerator.h"
#include "engine/Committer.h"
#include "engine/RereadReason.h"
#include "engine/SettledData.h"
#include "engine/ObjectLayoutMigrator.h"
#include "destinations/DigestTrust.h"
#include "destinations/S3RemoteFS.h"
#include "groundwork/crypto/Digest.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/remote/DamagedReadRetry.h"
#include "groundwork/io/Gzip.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/keychain/InMemoryKeychain.h"
#include "groundwork/keychain/KeychainFactory.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/JSON.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/StringExtra.h"
#include "destinations/TargetConnection.h"
#include "repository/DozeImpl.h"
#include "repository/FailedWriteRecord.h"
#include "repository/Repo.h"
#include "repository/UserAndComputer.h"
#include "repository/StorageTestSupport.h"
#include "repository/VogSalt.h"
#include "support/EveryFileReadAgain.h"
#include "support/LocalTargetConnection.h"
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
using Op = test::LocalRemoteFS::Operation;

// Records each migration it is asked for.
class RecordingMigrator : public ObjectLayoutMigrator {
 public:
  explicit RecordingMigrator(std::vector<std::int32_t>& calls, std::int32_t type, bool failIt)
      : calls_(calls), type_(type), fail_(failIt) {}
  Result<void> migrate(const Target&, const std::string&, TargetConnectionDelegate*, CommitterDelegate&, std::uint32_t,
                       std::uint32_t) override {
    calls_.push_back(type_);
    if (fail_) return fail("MigratorErrorDomain", -1, "migration failed");
    return {};
  }

 private:
  std::vector<std::int32_t>& calls_;
  std::int32_t type_;
  bool fail_;
};

class CommitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CacheOwnership::shared().setUID(::getuid(), ::getgid());
    fs::create_directories(scratch.path() / "dest");
    remote = std::make_shared<test::LocalRemoteFS>(scratch.path() / "dest");
    test::LocalTargetConnection::installAsConnectionMaker(remote);
    KeychainFactory::setKeychainMakerForTesting([this] { return std::make_unique<InMemoryKeychain>(keychain); });
    useTarget("http://127.0.0.1:9/vogtest");
  }
  void TearDown() override {
    KeychainFactory::setKeychainMakerForTesting({});
    test::LocalTargetConnection::uninstallConnectionMaker();
  }

  void useTarget(const std::string& endpoint) {
    target = test::makeTarget(endpoint);
    const test::Provisioner provisioner(*target, test::kComputerUUID);
    VOG_ASSERT_OK(provisioner.ensureSalt());
    VOG_ASSERT_OK(provisioner.storeEncryptionPassword(kCommitterPassword));
  }

  // A folder with its files under scratch/<name>.
  Bucket addFolder(const std::string& name, StorageType storageType = StorageType::S3,
                   std::optional<std::string> localPath = std::nullopt,
                   std::optional<std::string> bucketUUID = std::nullopt) {
    test::Provisioner::FolderSpec spec;
    spec.localPath = localPath.value_or((scratch.path() / name).string());
    spec.bucketUUID = std::move(bucketUUID);
    spec.bucketName = name;
    spec.storageType = storageType;
    auto bucket = test::Provisioner(*target, test::kComputerUUID).createFolder(spec, kCommitterPassword);
    EXPECT_TRUE(bucket.has_value()) << bucket.error().description();
    return *bucket;
  }
  // Saves a changed configuration (archived flag, mount point) as the main application would.
  void save(Bucket& bucket) { VOG_ASSERT_OK(bucket.saveWithEncryptionPassword(kCommitterPassword, nullptr)); }

  Result<void> runJob(bool thinBackups = false) {
    owner.statuses.clear();
    BackupParamSet bps(0, *target, test::kComputerUUID, false, thinBackups);
    Committer committer(bps, owner);
    RepoClock repoClock;
    repoClock.sleep = [](std::chrono::milliseconds) {};
    repoClock.now = [this] { return Date::now().addingSeconds(repoClockOffsetSeconds); };
    committer.setRepoClockForTesting(repoClock);
    committer.setClockForTesting([this] { return clock += clockStep; },
                                 [this](double s) {
                                   clock += s;
                                   if (onSleep) onSleep();
                                 });
    committer.setMainApplicationRunningForTesting(false);
    if (checkpointEveryEntry) committer.setCheckpointThresholdsForTesting(0, -1);
    if (settledFiles) {
      // The walk is dated well after the files were written: their data
      // counts as settled, and the next job does not read it again.
      const Date walkStart = Date::now().addingSeconds(2 * SettledData::kSlackSeconds);
      committer.setCommitDateForTesting([walkStart] { return walkStart; });
    } else if (walkDate) {
      const Date walkStart = *walkDate;
      committer.setCommitDateForTesting([walkStart] { return walkStart; });
    }
    if (lstatHook) committer.setLstatForTesting(lstatHook);
    auto result = committer.commit();
    lastTransferred = committer.transferred();
    return result;
  }

  std::unique_ptr<Repo> openRepo(const Bucket& bucket) {
    auto repo = Repo::create(bucket, kCommitterPassword, false, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(repo.has_value()) << repo.error().description();
    return repo ? std::move(*repo) : nullptr;
  }
  Commit headCommit(Repo& repo, BlobKey* key = nullptr) {
    auto head = repo.headBlobKey();
    VOG_EXPECT_OK(head);
    if (key) *key = *head;
    auto commit = repo.commitForBlobKey(*head);
    VOG_EXPECT_OK(commit);
    return *commit;
  }
  Tree treeAt(Repo& repo, const BlobKey& root, const std::string& relPath) {
    auto tree = repo.treeForBlobKey(root);
    VOG_EXPECT_OK(tree);
    std::string rest = relPath;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const std::string name = rest.substr(0, slash);
      rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
      const Node* node = tree->childNodeWithName(name);
      EXPECT_TRUE(node && node->isTree()) << name;
      tree = repo.treeForBlobKey(node->treeBlobKey());
      VOG_EXPECT_OK(tree);
    }
    return *tree;
  }
  Bytes fileData(Repo& repo, const Node& node) {
    Bytes out;
    for (const BlobKey& key : node.dataBlobKeys()) {
      auto data = repo.dataForBlobKey(key);
      EXPECT_TRUE(data.has_value()) << data.error().description();
      Bytes plain = *data;
      if (key.compressed()) plain = *Gzip::gzipInflate(plain);
      out.insert(out.end(), plain.begin(), plain.end());
    }
    return out;
  }
  // Objects written alone (not in packs) since the counts were last reset.
  std::size_t standaloneObjectFiles() {
    std::size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(scratch.path() / "dest")) {
      if (e.is_regular_file() && e.path().string().find("/objects/") != std::string::npos) ++n;
    }
    return n;
  }
  std::string cacheFile(const std::string& name) {
    return (library.cache() / target->targetUUID() / test::kComputerUUID / name).string();
  }
  // The independent reader's check of the folder's head against its files
  // (0 when they match); what it says goes to *output.
  int restoreCheck(const Bucket& bucket, std::string* output) {
    const std::string command = fmt::format(
        "RESTORE_CHECK_PASSWORD={} {} {} --local {} --endpoint-path {} --computer {} --bucket {} "
        "--source {} 2>&1",
        test::shellQuoted(kCommitterPassword), test::stdlibPython3(),
        test::shellQuoted((test::supportDir() / "restore_check.py").string()),
        test::shellQuoted((scratch.path() / "dest").string()), test::shellQuoted(target->endpoint().path()),
        test::kComputerUUID, bucket.bucketUUID().value_or(""), test::shellQuoted(bucket.localPath().value_or("")));
    int status = -1;
    *output = test::runCommand(command, &status);
    return status;
  }

  test::ScratchDir scratch;
  test::ScratchLibrary library;
  InMemoryKeychain keychain;
  std::shared_ptr<test::LocalRemoteFS> remote;
  std::optional<Target> target;
  RecordingOwner owner;
  double clock = 1000;
  double clockStep = 0;
  double repoClockOffsetSeconds = 0;
  bool checkpointEveryEntry = false;
  // Jobs back up files written well before they start (see runJob).
  bool settledFiles = false;
  // Where set (and settledFiles is not), the date of every walk: a walk
  // dated when its files were written reads them as just written, however
  // long a busy machine takes to start it.
  std::optional<Date> walkDate;
  std::function<int(const char*, struct stat*)> lstatHook;
  // Runs whenever the job sleeps on the test clock.
  std::function<void()> onSleep;
  std::uint64_t lastTransferred = 0;
};

// The byte of a folder's stored configuration ("encrypted" and then AES-CBC
// of its XML, without a MAC) to flip so that it no longer parses: the first
// of the cipher block that holds the start of the XML's "<dict>", which that
// flip garbles. Its middle byte may land in the folder's path, as long as
// TMPDIR is, and the configuration then still parses; a flip in the padding
// would make it one that no password decrypts, which fails the whole job.
std::size_t configurationByteToFlip(const Bucket& folder) {
  const Bytes xml = folder.toXMLData();
  const std::size_t dict = std::string(xml.begin(), xml.end()).find("<dict>");
  EXPECT_NE(dict, std::string::npos);
  return Bucket::kEncryptedPrefix.size() + dict / 16 * 16;
}

// First backup of files of every kind, then a run with nothing changed.
TEST_F(CommitterTest, FirstBackupThenUnchangedRunStoresNothing) {
  settledFiles = true;
  const fs::path root = scratch.path() / "Docs";
  test::writeFile(root / "empty", "");
  test::writeFile(root / "small.txt", bytesFromString("hello"));
  test::writeFile(root / "sub dir" / "data.bin", test::noiseBytes(300'000, 1, 1));
  ASSERT_EQ(::symlink(std::string(2000, 'x').c_str(), (root / "long link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  Bucket bucket = addFolder("Docs");

  VOG_ASSERT_OK(runJob());
  EXPECT_EQ(owner.succeeded, std::vector<std::string>{*bucket.bucketUUID()});
  EXPECT_TRUE(owner.failed.empty());
  ASSERT_EQ(owner.headChanges.size(), 1u);
  EXPECT_FALSE(owner.headChanges[0].from.has_value());
  EXPECT_FALSE(owner.headChanges[0].rewrite);

  auto repo = openRepo(bucket);
  BlobKey headKey = owner.headChanges[0].to;
  Commit head = headCommit(*repo, &headKey);
  EXPECT_EQ(headKey, owner.headChanges[0].to);
  EXPECT_TRUE(head.isComplete());
  EXPECT_FALSE(head.parentCommitBlobKey().has_value());
  EXPECT_EQ(head.comment(), "complete Commit");
  Tree rootTree = treeAt(*repo, head.treeBlobKey(), "");

  const Node* empty = rootTree.childNodeWithName("empty");
  ASSERT_NE(empty, nullptr);
  ASSERT_EQ(empty->dataBlobKeys().size(), 1u);  // its one empty chunk, really stored
  EXPECT_TRUE(fileData(*repo, *empty).empty());
  const Node* link = rootTree.childNodeWithName("long link");
  ASSERT_NE(link, nullptr);
  ASSERT_EQ(link->dataBlobKeys().size(), 1u);
  EXPECT_FALSE(link->dataBlobKeys()[0].compressed());
  EXPECT_EQ(link->uncompressedDataSize(), 2000u);
  EXPECT_EQ(fileData(*repo, *link), bytesFromString(std::string(2000, 'x')));
  const Node* fifo = rootTree.childNodeWithName("fifo");
  ASSERT_NE(fifo, nullptr);
  EXPECT_TRUE(fifo->dataBlobKeys().empty());
  const Node* sub = rootTree.childNodeWithName("sub dir");
  ASSERT_TRUE(sub && sub->isTree());
  const Tree subTree = treeAt(*repo, head.treeBlobKey(), "sub dir");
  EXPECT_EQ(sub->uncompressedDataSize(), subTree.aggregateUncompressedDataSize());
  EXPECT_EQ(fileData(*repo, *subTree.childNodeWithName("data.bin")), test::noiseBytes(300'000, 1, 1));

  // totalsize.json: a destination outside the AWS regions has no Glacier part.
  const auto json = JSON::JSONValue(test::readText(cacheFile("totalsize.json")));
  VOG_ASSERT_OK(json);
  EXPECT_EQ((*json)["targetUUID"], target->targetUUID());
  EXPECT_FALSE(json->contains("glacierObjectsSize"));
  EXPECT_EQ((*json)["totalSize"],
            (*json)["objectsSize"].get<std::uint64_t>() + (*json)["packsetsSize"].get<std::uint64_t>());

  // Nothing changed: no commit, nothing written, no progress (where the
  // times tell).
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN(scratch.path());
  remote->resetCallCounts();
  owner.headChanges.clear();
  owner.progressCalls = 0;
  VOG_ASSERT_OK(runJob());
  EXPECT_EQ(remote->callCount(Op::WriteData), 0u);
  EXPECT_TRUE(owner.headChanges.empty());
  EXPECT_EQ(owner.progressCalls, 0);
  EXPECT_EQ(lastTransferred, 0u);
  EXPECT_EQ(owner.succeeded.size(), 2u);
}

// An empty file alone: its pack holds nothing but the 0-byte object, and must still be stored.
TEST_F(CommitterTest, EmptyFileAloneIsStoredAndReadable) {
  test::writeFile(scratch.path() / "Only" / "empty", "");
  Bucket bucket = addFolder("Only");
  VOG_ASSERT_OK(runJob());
  auto repo = openRepo(bucket);
  Commit head = headCommit(*repo);
  const Tree tree = treeAt(*repo, head.treeBlobKey(), "");
  const Node* empty = tree.childNodeWithName("empty");
  ASSERT_NE(empty, nullptr);
  ASSERT_EQ(empty->dataBlobKeys().size(), 1u);
  auto contains = repo->containsBlobForBlobKey(empty->dataBlobKeys()[0]);
  VOG_ASSERT_OK(contains);
  EXPECT_TRUE(contains->exists);
  auto data = repo->dataForBlobKey(empty->dataBlobKeys()[0]);
  ASSERT_TRUE(data.has_value()) << data.error().description();
  EXPECT_TRUE(data->empty());
}

// A changed file is stored again; unchanged ones keep their keys and are not re-sent.
TEST_F(CommitterTest, ChangedFileRestoredUnchangedReused) {
  settledFiles = true;
  const fs::path root = scratch.path() / "Work";
  for (int i = 0; i < 3; ++i) test::writeFile(root / fmt::format("f{}.bin", i), test::noiseBytes(200'000, 10 + i, 1));
  Bucket bucket = addFolder("Work");
  VOG_ASSERT_OK(runJob());
  const std::size_t objectsAfterFirst = standaloneObjectFiles();
  EXPECT_EQ(objectsAfterFirst, 3u);
  auto repo = openRepo(bucket);
  BlobKey firstKey = owner.headChanges.back().to;
  const Tree first = treeAt(*repo, headCommit(*repo).treeBlobKey(), "");

  ::usleep(20000);
  test::writeFile(root / "f1.bin", test::noiseBytes(200'000, 99, 1));
  owner.transferred = 0;
  VOG_ASSERT_OK(runJob());
  EXPECT_EQ(standaloneObjectFiles(), objectsAfterFirst + 1);  // only the changed file's chunk
  repo = openRepo(bucket);
  Commit second = headCommit(*repo);
  EXPECT_EQ(second.parentCommitBlobKey(), firstKey);
  const Tree now = treeAt(*repo, second.treeBlobKey(), "");
  EXPECT_EQ(now.childNodeWithName("f0.bin")->dataBlobKeys(), first.childNodeWithName("f0.bin")->dataBlobKeys());
  EXPECT_EQ(now.childNodeWithName("f2.bin")->dataBlobKeys(), first.childNodeWithName("f2.bin")->dataBlobKeys());
  EXPECT_NE(now.childNodeWithName("f1.bin")->dataBlobKeys(), first.childNodeWithName("f1.bin")->dataBlobKeys());
  EXPECT_EQ(fileData(*repo, *now.childNodeWithName("f1.bin")), test::noiseBytes(200'000, 99, 1));
  EXPECT_GE(owner.transferred, 200'000u);  // at least the changed file's length
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN(scratch.path());
  EXPECT_LT(owner.transferred, 400'000u);  // but not the unchanged ones
}

// A pause answered during the third chunk: the upload stops, the pause is
// waited out, the file is read again from its start, and no chunk is stored
// twice: the run writes exactly what an undisturbed run of the same data writes.
TEST_F(CommitterTest, PauseDuringThirdChunkRestartsFileWithoutStoringTwice) {
  const fs::path root = scratch.path() / "Big";
  const Bytes big = test::noiseBytes(14'000'000, 7, 1);
  test::writeFile(root / "big.bin", big);

  // Counts the questions asked once generation has begun: the walk's own
  // first, then one before every chunk. Question 4 (before chunk 3) and the
  // one that waits the pause out say paused.
  bool generating = false;
  int questions = 0;
  int pausedAnswers = 0;
  int pauseAt = 4;
  owner.refuseStatus = [&](const std::string& message) {
    if (message.starts_with("Backing up ")) generating = true;
    return false;
  };
  owner.onPause = [&]() -> Result<PauseAnswer> {
    if (!generating) return PauseAnswer{};
    ++questions;
    if (questions == pauseAt || questions == pauseAt + 1) {
      ++pausedAnswers;
      return PauseAnswer{true, "Paused by the user"};
    }
    return PauseAnswer{};
  };
  auto backUp = [&]() -> std::uint64_t {
    Bucket bucket = addFolder("Big");
    generating = false;
    questions = 0;
    remote->resetCallCounts();
    const double before = clock;
    VOG_EXPECT_OK(runJob());
    const std::uint64_t writes = remote->callCount(Op::WriteData);
    auto repo = openRepo(bucket);
    const Tree tree = treeAt(*repo, headCommit(*repo).treeBlobKey(), "");
    const Node* node = tree.childNodeWithName("big.bin");
    EXPECT_NE(node, nullptr);
    if (node) {
      EXPECT_GE(node->dataBlobKeys().size(), 3u);
      EXPECT_EQ(fileData(*repo, *node), big);
    }
    if (pauseAt > 0) {
      EXPECT_GE(clock - before, 1.0);  // slept while paused
    }
    return writes;
  };

  const std::uint64_t pausedWrites = backUp();
  EXPECT_EQ(pausedAnswers, 2);
  EXPECT_NE(std::find(owner.statuses.begin(), owner.statuses.end(), "Paused by the user"), owner.statuses.end());

  // The same data to a fresh destination, undisturbed.
  fs::remove_all(scratch.path() / "dest");
  fs::create_directories(scratch.path() / "dest");
  fs::remove_all(library.cache());
  useTarget("http://127.0.0.1:9/vogtest");
  pauseAt = -10;
  const std::uint64_t plainWrites = backUp();
  EXPECT_EQ(pausedWrites, plainWrites);
}

// Checkpoints after every entry: the first one, three folders down, links
// the stack of trees; every checkpoint's parent is the newest complete commit.
TEST_F(CommitterTest, CheckpointsStoreTheStackAndHangOffTheLastCompleteCommit) {
  const fs::path root = scratch.path() / "Deep";
  test::writeFile(root / "a" / "b" / "c" / "file.txt", bytesFromString("deep file"));
  test::writeFile(root / "z.txt", bytesFromString("last"));
  Bucket bucket = addFolder("Deep");
  VOG_ASSERT_OK(runJob());
  ASSERT_EQ(owner.headChanges.size(), 1u);
  const BlobKey complete = owner.headChanges[0].to;

  ::usleep(20000);
  test::writeFile(root / "a" / "b" / "c" / "file.txt", bytesFromString("deep file, changed"));
  test::writeFile(root / "a" / "b" / "c" / "more.txt", bytesFromString("more"));
  owner.headChanges.clear();
  checkpointEveryEntry = true;
  VOG_ASSERT_OK(runJob());
  ASSERT_GE(owner.headChanges.size(), 3u);

  auto repo = openRepo(bucket);
  // The first checkpoint: after "a/b/c/file.txt", with a, b, c on the stack.
  auto first = repo->commitForBlobKey(owner.headChanges[0].to);
  VOG_ASSERT_OK(first);
  EXPECT_FALSE(first->isComplete());
  EXPECT_EQ(first->comment(), "incomplete Commit (in progress)");
  EXPECT_EQ(first->parentCommitBlobKey(), complete);
  const Tree firstRoot = treeAt(*repo, first->treeBlobKey(), "");
  const Tree firstA = treeAt(*repo, first->treeBlobKey(), "a");
  const Tree firstB = treeAt(*repo, first->treeBlobKey(), "a/b");
  const Tree firstC = treeAt(*repo, first->treeBlobKey(), "a/b/c");
  EXPECT_EQ(firstRoot.childNodeWithName("a")->uncompressedDataSize(), firstA.aggregateUncompressedDataSize());
  EXPECT_EQ(firstA.childNodeWithName("b")->uncompressedDataSize(), firstB.aggregateUncompressedDataSize());
  EXPECT_EQ(firstB.childNodeWithName("c")->uncompressedDataSize(), firstC.aggregateUncompressedDataSize());
  EXPECT_EQ(fileData(*repo, *firstC.childNodeWithName("file.txt")), bytesFromString("deep file, changed"));
  // Not yet processed: "more.txt" is absent, "z.txt" still the previous backup's node.
  EXPECT_EQ(firstC.childNodeWithName("more.txt"), nullptr);
  EXPECT_NE(firstRoot.childNodeWithName("z.txt"), nullptr);

  for (std::size_t i = 0; i + 1 < owner.headChanges.size(); ++i) {
    auto c = repo->commitForBlobKey(owner.headChanges[i].to);
    VOG_ASSERT_OK(c);
    EXPECT_FALSE(c->isComplete());
    EXPECT_EQ(c->parentCommitBlobKey(), complete) << i;
  }
  Commit last = headCommit(*repo);
  EXPECT_TRUE(last.isComplete());
  EXPECT_EQ(last.parentCommitBlobKey(), complete);
  EXPECT_EQ(fileData(*repo, *treeAt(*repo, last.treeBlobKey(), "a/b/c").childNodeWithName("more.txt")),
            bytesFromString("more"));
}

// A job stopped after a checkpoint leaves that checkpoint as the head; the
// next job takes over what it stored and finishes with a complete commit
// that has no checkpoint for a parent.
TEST_F(CommitterTest, NextJobFinishesFromTheCheckpointOfAStoppedOne) {
  const fs::path root = scratch.path() / "Resume";
  for (int i = 0; i < 3; ++i) test::writeFile(root / fmt::format("f{}.bin", i), test::noiseBytes(150'000, 20 + i, 1));
  Bucket bucket = addFolder("Resume");
  checkpointEveryEntry = true;
  clockStep = 3;  // every entry asks the pause question
  bool generating = false;
  owner.refuseStatus = [&](const std::string& m) {
    if (m.starts_with("Backing up ")) generating = true;
    return false;
  };
  owner.onPause = [&]() -> Result<PauseAnswer> {
    if (generating && !owner.headChanges.empty()) {
      return fail("BackupWorkerErrorDomain", ErrorCode::AbortRequested, "abort requested");
    }
    return PauseAnswer{};
  };
  auto stopped = runJob();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code(), ErrorCode::AbortRequested);
  ASSERT_EQ(owner.headChanges.size(), 1u);
  EXPECT_EQ(standaloneObjectFiles(), 1u);
  auto repo = openRepo(bucket);
  Commit checkpoint = headCommit(*repo);
  EXPECT_FALSE(checkpoint.isComplete());
  const Tree checkpointTree = treeAt(*repo, checkpoint.treeBlobKey(), "");
  ASSERT_NE(checkpointTree.childNodeWithName("f0.bin"), nullptr);

  owner.onPause = {};
  remote->resetCallCounts();
  VOG_ASSERT_OK(runJob());
  EXPECT_EQ(standaloneObjectFiles(), 3u);
  repo = openRepo(bucket);
  Commit done = headCommit(*repo);
  EXPECT_TRUE(done.isComplete());
  EXPECT_FALSE(done.parentCommitBlobKey().has_value());
  const Tree tree = treeAt(*repo, done.treeBlobKey(), "");
  EXPECT_EQ(tree.childNodeWithName("f0.bin")->dataBlobKeys(),
            checkpointTree.childNodeWithName("f0.bin")->dataBlobKeys());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fileData(*repo, *tree.childNodeWithName(fmt::format("f{}.bin", i))),
              test::noiseBytes(150'000, 20 + i, 1));
  }
}

// A change of permissions only keeps the data keys and records the new mode.
TEST_F(CommitterTest, PermissionChangeKeepsDataAndSendsNothing) {
  settledFiles = true;
  const fs::path root = scratch.path() / "Perm";
  test::writeFile(root / "p.bin", test::noiseBytes(100'000, 3, 1));
  Bucket bucket = addFolder("Perm");
  VOG_ASSERT_OK(runJob());
  auto repo = openRepo(bucket);
  const Tree before = treeAt(*repo, headCommit(*repo).treeBlobKey(), "");
  ::usleep(20000);
  ASSERT_EQ(::chmod((root / "p.bin").c_str(), 0600), 0);
  owner.transferred = 0;
  remote->resetCallCounts();
  VOG_ASSERT_OK(runJob());
  repo = openRepo(bucket);
  const Tree after = treeAt(*repo, headCommit(*repo).treeBlobKey(), "");
  EXPECT_EQ(after.childNodeWithName("p.bin")->dataBlobKeys(), before.childNodeWithName("p.bin")->dataBlobKeys());
  EXPECT_EQ(after.childNodeWithName("p.bin")->mode() & 07777, 0600);
  // Its change time moved, so its data is read once more (the progress
  // counts the bytes read); the chunk is stored already and kept.
  EXPECT_EQ(owner.transferred, 100'000u);
}

// Computer information naming another user is rewritten with this one's.
TEST_F(CommitterTest, ForeignComputerInfoIsRewritten) {
  auto connection = target->newConnection();
  VOG_ASSERT_OK(connection);
  const UserAndComputer other(std::string("someone-else"), std::string("another-computer"));
  VOG_ASSERT_OK((*connection)->saveComputerInfo(other.toXMLData(), test::kComputerUUID, nullptr));
  VOG_ASSERT_OK(runJob());
  auto stored = (*connection)->computerInfoForComputerUUID(test::kComputerUUID, nullptr);
  VOG_ASSERT_OK(stored);
  EXPECT_EQ(*UserAndComputer::createWithXMLData(*stored), UserAndComputer());
}

// The lease the test holds, as a program that keeps a file open would
// (a file server under its clients' oplocks or delegations): the kernel
// refuses other opens of the file and tells the holder, by SIGIO, to let go.
std::atomic<int> heldLeaseFd{-1};
std::atomic<bool> letGoWhenAsked{false};
std::atomic<int> leaseBreaksAsked{0};
void leaseBreakRequested(int) {
  if (letGoWhenAsked) ::fcntl(heldLeaseFd, F_SETLEASE, F_UNLCK);
  ++leaseBreaksAsked;
}

// The log lines of a held-file job that name the held file.
std::mutex heldLogLock;
std::vector<std::string> heldLogLines;
void captureHeldLogLine(const std::string& line) {
  std::lock_guard lock(heldLogLock);
  heldLogLines.push_back(line);
}

// A changed file that another program holds. Let go when the walk's open
// asks for it, the walk's later try reads the new content; held to the end
// of the wait, the file is not backed up and the job says so: the commit
// lists it among its failed files and keeps its previous version.
TEST_F(CommitterTest, AFileHeldByAnotherProgramIsReadWhenLetGoOrReportedAsNotBackedUp) {
  static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
  struct sigaction handler {};
  handler.sa_handler = leaseBreakRequested;
  ::sigemptyset(&handler.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGIO, &handler, &previous), 0);

  const fs::path root = scratch.path() / "Held";
  const std::string held = (root / "held.txt").string();
  test::writeFile(root / "a-before.txt", "before");
  test::writeFile(held, "old");
  test::writeFile(root / "z-after.txt", "after");
  Bucket bucket = addFolder("Held");
  VOG_ASSERT_OK(runJob());

  const struct Case {
    const char* what;
    bool letGo;
  } cases[] = {{"the holder lets go when asked", true}, {"the holder keeps the file", false}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = fmt::format("new content {}", ++round);
    test::writeFile(held, content);
    const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    heldLeaseFd = fd;
    letGoWhenAsked = c.letGo;
    leaseBreaksAsked = 0;
    ASSERT_EQ(::fcntl(fd, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
    // The walk's first try is refused; the next ones come after the
    // holder was asked to let go (no timing: the wait is for the signal).
    onSleep = [] {
      for (int i = 0; i < 30000 && leaseBreaksAsked == 0; ++i) ::usleep(1000);
    };
    owner.itemsNotBackedUp.clear();
    owner.succeeded.clear();
    owner.statuses.clear();
    heldLogLines.clear();
    const std::int32_t logLevel = currentLogLevel();
    setLogLevel(LOG_LEVEL_WARN);
    setLogSinkForTesting(captureHeldLogLine);
    const auto job = runJob();
    setLogSinkForTesting(nullptr);
    setLogLevel(static_cast<std::uint32_t>(logLevel));
    onSleep = nullptr;
    ::close(fd);
    ASSERT_TRUE(job.has_value()) << job.error().description();
    EXPECT_GT(leaseBreaksAsked.load(), 0);
    EXPECT_EQ(owner.succeeded, std::vector<std::string>{*bucket.bucketUUID()});

    auto repo = openRepo(bucket);
    const Commit head = headCommit(*repo);
    const Tree tree = treeAt(*repo, head.treeBlobKey(), "");
    ASSERT_NE(tree.childNodeWithName("held.txt"), nullptr);
    const auto failed = head.commitFailedFiles().value_or(std::vector<CommitFailedFile>{});
    if (c.letGo) {
      EXPECT_EQ(fileData(*repo, *tree.childNodeWithName("held.txt")), bytesFromString(content));
      EXPECT_TRUE(failed.empty());
      EXPECT_TRUE(owner.itemsNotBackedUp.empty());
    } else {
      EXPECT_EQ(fileData(*repo, *tree.childNodeWithName("held.txt")), bytesFromString("new content 1"));
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].path(), held);
      EXPECT_EQ(failed[0].errorMessage(), held + " is in use by another program");
      ASSERT_EQ(owner.itemsNotBackedUp.size(), 1u);
      EXPECT_EQ(owner.itemsNotBackedUp[0].count, 1u);
      EXPECT_EQ(owner.itemsNotBackedUp[0].firstPaths, std::vector<std::string>{held});
      EXPECT_EQ(owner.itemsNotBackedUp[0].firstReasons,
                std::vector<std::string>{held + " is in use by another program"});
      // While it waited, the status said why and for what, once, and then
      // the backup went on. The reason comes first, so that a status line
      // cut to its room still shows it.
      const std::string waiting = "In use by another program, waiting up to ";
      const auto told =
          std::ranges::find_if(owner.statuses, [&](const std::string& m) { return m.starts_with(waiting); });
      ASSERT_NE(told, owner.statuses.end());
      EXPECT_TRUE(told->ends_with(" s: " + held)) << *told;
      EXPECT_EQ(std::ranges::count_if(owner.statuses, [&](const std::string& m) { return m.starts_with(waiting); }), 1);
      ASSERT_NE(told + 1, owner.statuses.end());
      EXPECT_TRUE((told + 1)->starts_with("Backing up ")) << *(told + 1);
    }
    // Its refused opens are logged once, not once per try (the first try
    // and a few more in either case).
    const auto refusals = std::ranges::count_if(heldLogLines, [&](const std::string& line) {
      return line.find(held) != std::string::npos &&
             (line.find("refused") != std::string::npos || line.find("open(") != std::string::npos);
    });
    EXPECT_EQ(refusals, 1) << fmt::format("{}", fmt::join(heldLogLines, "\n"));
    // The files around it were backed up all the same.
    EXPECT_EQ(fileData(*repo, *tree.childNodeWithName("z-after.txt")), bytesFromString("after"));
  }
  // Every break was asked during the job: none can come after this.
  ::sigaction(SIGIO, &previous, nullptr);
}

// Entries that vanish during the walk keep their previous node; a folder
// that vanishes whole fails saying it was removed during the backup.
TEST_F(CommitterTest, VanishedEntryKeepsNodeVanishedFolderFails) {
  const fs::path root = scratch.path() / "Gone";
  test::writeFile(root / "a.txt", bytesFromString("a"));
  test::writeFile(root / "b.txt", bytesFromString("b"));
  walkDate = Date::now();
  Bucket bucket = addFolder("Gone");
  VOG_ASSERT_OK(runJob());
  walkDate.reset();

  ::usleep(20000);
  test::writeFile(root / "a.txt", bytesFromString("a2"));
  // Every pause question is asked (the clock moves 3 s per reading); the
  // one before "b.txt" is the walk's second, and removes it.
  clockStep = 3;
  bool generating = false;
  int questions = 0;
  std::function<void()> duringWalk = [&] { fs::remove(root / "b.txt"); };
  owner.refuseStatus = [&](const std::string& m) {
    if (m.starts_with("Backing up ")) generating = true;
    return false;
  };
  owner.onPause = [&]() -> Result<PauseAnswer> {
    if (generating && ++questions == 2) duringWalk();
    return PauseAnswer{};
  };
  VOG_ASSERT_OK(runJob());
  auto repo = openRepo(bucket);
  Commit head = headCommit(*repo);
  const Tree tree = treeAt(*repo, head.treeBlobKey(), "");
  ASSERT_NE(tree.childNodeWithName("b.txt"), nullptr);
  EXPECT_EQ(fileData(*repo, *tree.childNodeWithName("b.txt")), bytesFromString("b"));
  // No failure: its node, read just after it was written, is listed only
  // as kept unread, so that the next backup reads it again even without
  // this computer's record.
  EXPECT_EQ(
      head.commitFailedFiles().value_or(std::vector<CommitFailedFile>{}),
      std::vector<CommitFailedFile>{RereadReason::storedEntry((root / "b.txt").string(), RereadReason::kNotReached)});
  EXPECT_TRUE(owner.itemsNotBackedUp.empty());

  ::usleep(20000);
  test::writeFile(root / "a.txt", bytesFromString("a3"));
  test::writeFile(root / "b.txt", bytesFromString("b3"));
  generating = false;
  questions = 0;
  duringWalk = [&] { fs::remove_all(root); };
  owner.failed.clear();
  auto result = runJob();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), Committer::kErrorFoldersFailed);
  ASSERT_EQ(owner.failed.size(), 1u);
  EXPECT_TRUE(owner.failed[0].second.isErrorWithDomain("CommitGeneratorErrorDomain", -2));
  EXPECT_EQ(owner.failed[0].second.description(), "the folder was removed during the backup");
}

// A folder whose recorded volume is not mounted is skipped as a success,
// even though its mount point is still there as an empty folder. Before its
// first backup it has no head, and is not recorded as backed up: a recorded
// folder without a head is taken for a lost backup by every later job.
TEST_F(CommitterTest, UnmountedVolumeIsSkipped) {
  test::writeFile(scratch.path() / "Ext" / "f.txt", bytesFromString("f"));
  fs::create_directories(scratch.path() / "mnt" / "usb");
  Bucket bucket(*target, StringExtra::stringWithRandomUUID(), "Ext", test::kComputerUUID,
                (scratch.path() / "Ext").string(), (scratch.path() / "mnt" / "usb").string(), StorageType::S3);
  save(bucket);
  for (int job = 0; job < 2; ++job) {
    owner.succeeded.clear();
    VOG_ASSERT_OK(runJob());
    EXPECT_EQ(owner.succeeded, std::vector<std::string>{*bucket.bucketUUID()});
    EXPECT_TRUE(owner.headChanges.empty());
    auto repo = openRepo(bucket);
    EXPECT_FALSE(repo->headBlobKey().has_value());
    BackedUpFolders record(target->targetUUID(), test::kComputerUUID);
    VOG_ASSERT_OK(record.load());
    EXPECT_FALSE(record.folders().contains(*bucket.bucketUUID()));
  }
}

// Two folders fail and one succeeds: each is reported, and the job sums them up.
TEST_F(CommitterTest, TwoFailedFoldersGiveTheSummaryError) {
  test::writeFile(scratch.path() / "B-ok" / "f.txt", bytesFromString("f"));
  Bucket missing1 = addFolder("A-missing");
  Bucket ok = addFolder("B-ok");
  Bucket missing2 = addFolder("C-missing");
  auto result = runJob();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().isErrorWithDomain("CommitterErrorDomain", -27));
  EXPECT_EQ(result.error().description(), "2 errors; Open Vog to view");
  EXPECT_EQ(owner.succeeded, std::vector<std::string>{*ok.bucketUUID()});
  ASSERT_EQ(owner.failed.size(), 2u);
  EXPECT_EQ(owner.failed[0].first, *missing1.bucketUUID());
  EXPECT_EQ(owner.failed[1].first, *missing2.bucketUUID());
  EXPECT_EQ(owner.failed[0].second.domain(), "UnixErrorDomain");
}

// A folder whose configuration stays damaged was meant to be backed up and
// was not: it is reported as failed with the load error and fails the job,
// while the other folders are backed up. One that arrived damaged once is
// read again and backed up.
TEST_F(CommitterTest, AFolderWhoseConfigurationCannotBeLoadedFailsTheJob) {
  RetryEngine::setSleeperForTesting([](double) {});
  test::writeFile(scratch.path() / "A-ok" / "f.txt", bytesFromString("a"));
  test::writeFile(scratch.path() / "B-damaged" / "f.txt", bytesFromString("b"));
  Bucket ok = addFolder("A-ok");
  Bucket damaged = addFolder("B-damaged");
  const fs::path stored = scratch.path() / "dest" / "vogtest" / test::kComputerUUID / "buckets" / *damaged.bucketUUID();
  const std::string whole = test::readText(stored);
  ASSERT_GT(whole.size(), 100u);
  ASSERT_TRUE(whole.starts_with(Bucket::kEncryptedPrefix));
  std::string flipped = whole;
  flipped[configurationByteToFlip(damaged)] ^= 0x01;
  test::writeFile(stored, bytesFromString(flipped));
  owner.agreeToRetries = true;

  auto result = runJob();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().isErrorWithDomain("CommitterErrorDomain", -27));
  EXPECT_EQ(result.error().description(), "1 error; Open Vog to view");
  EXPECT_EQ(owner.succeeded, std::vector<std::string>{*ok.bucketUUID()});
  ASSERT_EQ(owner.failed.size(), 1u);
  EXPECT_EQ(owner.failed[0].first, *damaged.bucketUUID());
  EXPECT_TRUE(owner.failed[0].second.isErrorWithDomain("BucketErrorDomain", -23))
      << owner.failed[0].second.description();
  EXPECT_GE(owner.retryQuestions, 1);
  EXPECT_FALSE(openRepo(damaged)->headBlobKey().has_value());

  // Damaged on the way only: the next read is whole.
  owner.succeeded.clear();
  owner.failed.clear();
  owner.onRetry = [&] { test::writeFile(stored, bytesFromString(whole)); };
  VOG_ASSERT_OK(runJob());
  EXPECT_EQ(owner.succeeded.size(), 2u);
  EXPECT_TRUE(owner.failed.empty());
  VOG_EXPECT_OK(openRepo(damaged)->headBlobKey());
  RetryEngine::setSleeperForTesting(nullptr);
}

// A -7 refusal while the second of three folders is committed ends the job
// there: nothing is reported for the second or third.
TEST_F(CommitterTest, StopRequestEndsTheJob) {
  for (const char* name : {"F1", "F2", "F3"}) test::writeFile(scratch.path() / name / "f.txt", bytesFromString(name));
  Bucket f1 = addFolder("F1");
  addFolder("F2");
  Bucket f3 = addFolder("F3");
  owner.refuseStatus = [](const std::string& m) { return m.starts_with("Backing up F2"); };
  auto result = runJob();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), ErrorCode::AbortRequested);
  EXPECT_EQ(owner.succeeded, std::vector<std::string>{*f1.bucketUUID()});
  EXPECT_TRUE(owner.failed.empty());
  EXPECT_FALSE(openRepo(f3)->headBlobKey().has_value());
}

// Only an archived folder: statuses, the size file and a total of 0, no folder reported.
TEST_F(CommitterTest, ArchivedOnlyDestination) {
  test::writeFile(scratch.path() / "Old" / "f.txt", bytesFromString("f"));
  Bucket bucket(*target, StringExtra::stringWithRandomUUID(), "Old", test::kComputerUUID,
                (scratch.path() / "Old").string(), std::nullopt, StorageType::S3, {}, BucketExcludeSet(), {},
                std::nullopt, std::nullopt, std::nullopt, true);
  save(bucket);
  VOG_ASSERT_OK(runJob());
  EXPECT_TRUE(owner.succeeded.empty());
  EXPECT_TRUE(owner.failed.empty());
  EXPECT_EQ(owner.totals, std::vector<std::uint64_t>{0});
  EXPECT_NE(std::find(owner.statuses.begin(), owner.statuses.end(),
                      "Estimating upload size to " + target->endpointDisplayName()),
            owner.statuses.end());
  EXPECT_TRUE(fs::exists(cacheFile("totalsize.json")));
  EXPECT_FALSE(openRepo(bucket)->headBlobKey().has_value());
}

// Thinning rewrites the chain of a standard folder, never that of a Glacier-vault folder.
TEST_F(CommitterTest, ThinningSkipsGlacierVaultFolders) {
  struct Case {
    StorageType storageType;
    bool rewritten;
  } cases[] = {{StorageType::S3, true}, {StorageType::Glacier, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(storageTypeValue(c.storageType));
    const std::string name = fmt::format("Thin{}", storageTypeValue(c.storageType));
    test::writeFile(scratch.path() / name / "f.txt", bytesFromString("one"));
    Bucket bucket = addFolder(name, c.storageType);
    VOG_ASSERT_OK(runJob(true));
    ::usleep(20000);
    test::writeFile(scratch.path() / name / "f.txt", bytesFromString("two"));
    // Three hours on, the two commits share one hour: thinning keeps the newer only.
    repoClockOffsetSeconds = 3 * 3600;
    owner.headChanges.clear();
    auto result = runJob(true);
    ASSERT_TRUE(result.has_value()) << result.error().description();
    repoClockOffsetSeconds = 0;
    const bool rewritten = std::any_of(owner.headChanges.begin(), owner.headChanges.end(),
                                       [](const RecordingOwner::HeadChange& h) { return h.rewrite; });
    EXPECT_EQ(rewritten, c.rewritten);
    // Next case: this folder archived, so it does not take part again.
    Bucket archived(*target, bucket.bucketUUID(), name, test::kComputerUUID, bucket.localPath(), std::nullopt,
                    c.storageType, {}, BucketExcludeSet(), {}, std::nullopt, std::nullopt, std::nullopt, true);
    save(archived);
  }
}

// The object-layout migration seam: asked for SFTP and Dropbox destinations,
// not for S3 ones; its failure fails the job.
TEST_F(CommitterTest, MigrationSeamIsCalledForSFTPAndDropboxOnly) {
  std::vector<std::int32_t> calls;
  bool failIt = false;
  for (std::int32_t type : {kTargetSFTP, kTargetDropbox, kTargetS3Compatible}) {
    ObjectLayoutMigrator::registerMigratorForTargetType(
        type, [&calls, type, &failIt] { return std::make_unique<RecordingMigrator>(calls, type, failIt); });
  }
  struct Case {
    std::string endpoint;
    std::vector<std::int32_t> expected;
  } cases[] = {{"sftp://user@127.0.0.1:9/home/user/vogsftp", {kTargetSFTP}},
               {"dropbox://user@dropbox.com/vogdropbox", {kTargetDropbox}},
               {"http://127.0.0.1:9/vogs3", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    useTarget(c.endpoint);
    ASSERT_EQ(target->targetType(), c.expected.empty() ? kTargetS3Compatible : c.expected[0]);
    calls.clear();
    auto result = runJob();
    ASSERT_TRUE(result.has_value()) << result.error().description();
    EXPECT_EQ(calls, c.expected);
  }
  useTarget("sftp://user@127.0.0.1:9/home/user/vogsftp");
  failIt = true;
  auto result = runJob();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().description(), "migration failed");
  for (std::int32_t type : {kTargetSFTP, kTargetDropbox, kTargetS3Compatible}) {
    ObjectLayoutMigrator::registerMigratorForTargetType(type, {});
  }
}

// A cached salt that differs from the destination's, where nothing shows
// which one is right (the password at hand decrypts no head), fails every
// kind of job before anything is written or removed: validation and budget
// rewrites store commits, and cleanup would find nothing readable, so
// everything unreferenced. A stale cached salt that decrypts no head, where
// the destination's does, gives way to it; a destination salt under which
// no head decrypts, where every head decrypts under the cached one (another
// set-up left it there), gives way to the cached one, and is kept.
TEST_F(CommitterTest, StaleLocalSaltFailsEveryJobAndWritesNothing) {
  test::writeFile(scratch.path() / "Salty" / "f.txt", bytesFromString("f"));
  Bucket bucket = addFolder("Salty");
  VOG_ASSERT_OK(runJob());
  VogSalt vogSalt(*target, test::kComputerUUID);
  auto remoteSalt = vogSalt.saltFromTargetWithTargetConnectionDelegate(nullptr);
  VOG_ASSERT_OK(remoteSalt);
  Bytes stale = *remoteSalt;
  stale[0] ^= 0xFF;
  test::writeFile(vogSalt.localPath(), stale);
  test::writeFile(scratch.path() / "Salty" / "new.txt", bytesFromString("new"));
  VOG_ASSERT_OK(runJob());
  EXPECT_EQ(test::readBytes(vogSalt.localPath()), *remoteSalt);

  // The destination's salt replaced by another, and a password at hand
  // under which no head decrypts.
  const fs::path storedSalt = *remote->localPathForPath(fmt::format("/vogtest/{}/salt", test::kComputerUUID));
  test::writeFile(storedSalt, stale);
  test::writeFile(scratch.path() / "Salty" / "newer.txt", bytesFromString("newer"));
  VOG_ASSERT_OK(test::Provisioner(*target, test::kComputerUUID).storeEncryptionPassword("not the password"));
  ::setenv("SKIP_CACHE_RELOAD", "1", 1);
  const std::function<Result<void>(Committer&)> jobs[] = {
      [](Committer& c) { return c.commit(); },
      [](Committer& c) { return c.enforce(); },
      [](Committer& c) { return c.removeUnreferencedObjects(); },
  };
  for (const auto& job : jobs) {
    remote->resetCallCounts();
    owner.headChanges.clear();
    owner.succeeded.clear();
    BackupParamSet bps(0, *target, test::kComputerUUID, false, false);
    Committer committer(bps, owner);
    committer.setClockForTesting([this] { return clock; }, [this](double s) { clock += s; });
    committer.setMainApplicationRunningForTesting(false);
    committer.setTargetRegistryForTesting(nullptr);
    auto result = job(committer);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().isErrorWithDomain("VogSaltErrorDomain", -1)) << result.error().description();
    EXPECT_NE(result.error().description().find("differs from the local salt"), std::string::npos);
    EXPECT_EQ(remote->callCount(Op::WriteData), 0u);
    EXPECT_EQ(remote->callCount(Op::RemoveItem), 0u);
    EXPECT_TRUE(owner.succeeded.empty());
    EXPECT_TRUE(owner.headChanges.empty());
  }
  ::unsetenv("SKIP_CACHE_RELOAD");

  // With the password, the head tells: the cached salt goes back.
  VOG_ASSERT_OK(test::Provisioner(*target, test::kComputerUUID).storeEncryptionPassword(kCommitterPassword));
  owner.succeeded.clear();
  VOG_ASSERT_OK(runJob());
  EXPECT_EQ(owner.succeeded.size(), 1u);
  EXPECT_EQ(test::readBytes(storedSalt), *remoteSalt);
  EXPECT_EQ(test::readBytes(vogSalt.localPath()), *remoteSalt);
  EXPECT_EQ(test::readBytes(vogSalt.keptCopyPath(stale)), stale);
}

// A head made under another salt of this computer (two set-ups wrote
// their own salts at the same time, and this one's copy gave way to the
// other's, kept beside it) is told as that race, naming the salt this
// computer keeps that decrypts it, not as a decryption error.
TEST_F(CommitterTest, AHeadUnderAnotherSaltIsToldAsTheSaltRaceWithTheSaltThatRestoresIt) {
  test::writeFile(scratch.path() / "Raced" / "f.txt", bytesFromString("f"));
  Bucket bucket = addFolder("Raced");
  VOG_ASSERT_OK(runJob());
  VogSalt vogSalt(*target, test::kComputerUUID);
  const Bytes original = test::readBytes(vogSalt.localPath());
  Bytes other = original;
  other[0] ^= 0x33;
  const fs::path storedSalt = *remote->localPathForPath(fmt::format("/vogtest/{}/salt", test::kComputerUUID));
  test::writeFile(storedSalt, other);
  test::writeFile(vogSalt.localPath(), other);
  test::writeFile(vogSalt.keptCopyPath(original), original);
  auto told = [&](std::string_view restorable) {
    return fmt::format(
        "the head of folder Raced ({}) does not decrypt under the salt of computer {} at {} ({}): it was made under "
        "another salt of this computer, which another set-up's salt took the place of when two set-ups of this "
        "computer wrote their own salts at the same time; {}; set this computer up at that destination from one "
        "place only",
        bucket.localPath().value_or(""), test::kComputerUUID, target->endpointDisplayName(),
        StringExtra::hexStringWithData(other), restorable);
  };
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "the other salt kept" : "no salt kept decrypts it");
    if (!kept) fs::remove(vogSalt.keptCopyPath(original));
    owner.failed.clear();
    auto job = runJob();
    ASSERT_FALSE(job.has_value());
    ASSERT_EQ(owner.failed.size(), 1u);
    const Error& error = owner.failed[0].second;
    EXPECT_TRUE(error.isErrorWithDomain(Committer::errorDomain(), Committer::kErrorHeadUnderAnotherSalt))
        << error.description();
    EXPECT_EQ(error.description(),
              told(kept ? fmt::format("its backups restore with the salt {} this computer keeps at {}",
                                      StringExtra::hexStringWithData(original), vogSalt.keptCopyPath(original))
                        : std::string("no salt this computer keeps decrypts it")));
  }
}

// The generator's own view of an entry it cannot back up (Linux never
// reports one, so the test makes lstat call a file a whiteout): the entry is
// a failed file with a clear message and the walk goes on.
class PlainGeneratorDelegate : public CommitGeneratorDelegate {
 public:
  Result<PauseAnswer> commitGeneratorPauseRequested() override { return PauseAnswer{}; }
  Result<void> commitGeneratorAddedProgress(std::uint64_t, bool, std::optional<HTTPThrottle>*) override { return {}; }
  void commitGeneratorSubtractedProgress(std::uint64_t) override {}
  bool commitGeneratorShouldSaveTrees() override { return false; }
  Result<void> commitGeneratorStatusMessageDidChange(const std::string&) override { return {}; }
  bool commitGeneratorUploadInParallel() override { return false; }
};

TEST_F(CommitterTest, UnsupportedFileTypeIsAFailedFile) {
  const fs::path root = scratch.path() / "Odd";
  test::writeFile(root / "normal.txt", bytesFromString("normal"));
  test::writeFile(root / "whiteout", bytesFromString("w"));
  Bucket bucket = addFolder("Odd");
  auto repo = openRepo(bucket);
  RepoClock noWait;
  noWait.sleep = [](std::chrono::milliseconds) {};
  repo->setClock(noWait);
  PlainGeneratorDelegate delegate;
  CommitGenerator generator(*repo, std::nullopt, std::nullopt, bucket, delegate);
  const std::string odd = (root / "whiteout").string();
  generator.setLstatForTesting([odd](const char* path, struct stat* st) {
    const int r = ::lstat(path, st);
    if (r == 0 && odd == path) st->st_mode = 0xE000 | 0644;
    return r;
  });
  auto key = generator.generateCommit();
  ASSERT_TRUE(key.has_value()) << key.error().description();
  auto commit = repo->commitForBlobKey(*key);
  VOG_ASSERT_OK(commit);
  ASSERT_TRUE(commit->commitFailedFiles().has_value());
  ASSERT_EQ(commit->commitFailedFiles()->size(), 1u);
  EXPECT_EQ(commit->commitFailedFiles()->at(0).path(), odd);
  EXPECT_EQ(commit->commitFailedFiles()->at(0).errorMessage(), odd + ": unsupported file type");
  const Tree tree = treeAt(*repo, commit->treeBlobKey(), "");
  EXPECT_EQ(tree.childNodeWithName("whiteout"), nullptr);
  ASSERT_NE(tree.childNodeWithName("normal.txt"), nullptr);
  EXPECT_EQ(fileData(*repo, *tree.childNodeWithName("normal.txt")), bytesFromString("normal"));
}

// A file that stays unreadable in an unchanged tree: the run that finds
// the same failure again keeps the head that records it (no commit, no
// reflog entry, nothing written) and still reports the file. A different
// set of failed files, or none, is a new commit.
TEST_F(CommitterTest, TheSameFailedFilesInAnUnchangedTreeKeepTheHead) {
  const fs::path root = scratch.path() / "Stuck";
  test::writeFile(root / "normal.txt", bytesFromString("normal"));
  test::writeFile(root / "odd1", bytesFromString("1"));
  test::writeFile(root / "odd2", bytesFromString("2"));
  Bucket bucket = addFolder("Stuck");
  std::set<std::string> odd = {(root / "odd1").string()};
  lstatHook = [&odd](const char* path, struct stat* st) {
    const int r = ::lstat(path, st);
    if (r == 0 && odd.contains(path)) st->st_mode = 0xE000 | 0644;  // a type no backup can store
    return r;
  };
  auto failedPathsOfHead = [&] {
    auto repo = openRepo(bucket);
    const Commit head = headCommit(*repo);
    std::set<std::string> paths;
    for (const auto& f : head.commitFailedFiles().value_or(std::vector<CommitFailedFile>{})) paths.insert(f.path());
    return paths;
  };

  VOG_ASSERT_OK(runJob());
  ASSERT_EQ(owner.headChanges.size(), 1u);
  EXPECT_EQ(failedPathsOfHead(), odd);

  struct Step {
    const char* what;
    std::set<std::string> odd;
    bool newCommit;
  } steps[] = {
      {"the same failure again", {(root / "odd1").string()}, false},
      {"and again", {(root / "odd1").string()}, false},
      {"one more failed file", {(root / "odd1").string(), (root / "odd2").string()}, true},
      {"the same two again", {(root / "odd1").string(), (root / "odd2").string()}, false},
      {"one failed file fewer", {(root / "odd2").string()}, true},
      {"no failures", {}, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    odd = step.odd;
    owner.headChanges.clear();
    owner.itemsNotBackedUp.clear();
    owner.succeeded.clear();
    remote->resetCallCounts();
    VOG_ASSERT_OK(runJob());
    EXPECT_EQ(owner.succeeded, std::vector<std::string>{*bucket.bucketUUID()});
    EXPECT_EQ(owner.headChanges.size(), step.newCommit ? 1u : 0u);
    if (!step.newCommit) {
      EXPECT_EQ(remote->callCount(Op::WriteData), 0u);
    }
    EXPECT_EQ(failedPathsOfHead(), step.odd);
    if (step.odd.empty()) {
      EXPECT_TRUE(owner.itemsNotBackedUp.empty());
    } else {
      ASSERT_EQ(owner.itemsNotBackedUp.size(), 1u);
      EXPECT_EQ(owner.itemsNotBackedUp[0].count, step.odd.size());
      EXPECT_EQ(std::set<std::string>(owner.itemsNotBackedUp[0].firstPaths.begin(),
                                      owner.itemsNotBackedUp[0].firstPaths.end()),
                step.odd);
    }
  }
}

// A head that names a commit the destination does not hold (a listing that
// leaves a pack out, damage at rest) is known by name all the same: the
// first backup that meets it goes on from it at once, reading every file,
// and the commit this computer wrote last stays, recorded beside the new
// head; the folder is told as backed up, with what could not be read as
// its warning, whatever the reflog records (a move unrecorded, no reflog at
// all). A head that names no commit at all goes on from the newest head
// this computer's record and the reflog name. The next job finds a whole
// head and says nothing more.
TEST_F(CommitterTest, AHeadWhoseCommitCannotBeReadIsBackedUpOnTopOfAtOnce) {
  settledFiles = true;
  const std::string missing(40, 'a');
  enum class Reflog { Kept, LastMoveUnrecorded, Gone };
  struct Case {
    const char* name;
    bool changed;
    Reflog reflog;
    bool noCommitNamed = false;  // the head names no commit at all: damaged
  };
  for (const Case& c : {Case{"changed", true, Reflog::Kept}, Case{"unchanged", false, Reflog::Kept},
                        Case{"the last move unrecorded", true, Reflog::LastMoveUnrecorded},
                        Case{"no reflog", true, Reflog::Gone}, Case{"no commit named", true, Reflog::Kept, true}}) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("Folder {}", c.name);
    const fs::path root = scratch.path() / name;
    test::writeFile(root / "a.txt", bytesFromString("a"));
    Bucket bucket = addFolder(name);
    VOG_ASSERT_OK(runJob());
    test::writeFile(root / "b.txt", bytesFromString("b"));
    VOG_ASSERT_OK(runJob());
    test::writeFile(root / "c.txt", bytesFromString("c"));
    VOG_ASSERT_OK(runJob());
    auto repo = openRepo(bucket);
    ASSERT_TRUE(repo);
    const BlobKey held = owner.headChanges.back().to;
    auto headPath = dynamic_cast<DozeImpl&>(repo->doze()).masterPathForBucketUUID(*bucket.bucketUUID());
    VOG_ASSERT_OK(headPath);
    const fs::path headFile = *remote->localPathForPath(*headPath);
    const fs::path logs = headFile.parent_path().parent_path() / "logs" / "master";
    if (c.reflog == Reflog::Gone) fs::remove_all(logs);
    if (c.reflog == Reflog::LastMoveUnrecorded) {
      std::set<std::string> entries;
      for (const auto& e : fs::directory_iterator(logs)) entries.insert(e.path().filename().string());
      ASSERT_EQ(entries.size(), 3u);
      fs::remove(logs / *entries.rbegin());
    }
    test::writeFile(headFile, bytesFromString(c.noCommitNamed ? "not a head" : missing + "Y"));
    if (c.changed) test::writeFile(root / "d.txt", bytesFromString("d"));

    owner.succeeded.clear();
    owner.failed.clear();
    owner.warnings.clear();
    VOG_ASSERT_OK(runJob());
    EXPECT_TRUE(owner.failed.empty()) << owner.failed[0].second.description();
    EXPECT_EQ(std::count(owner.succeeded.begin(), owner.succeeded.end(), *bucket.bucketUUID()), 1);
    ASSERT_EQ(owner.warnings.size(), 1u);
    const std::string& warning = owner.warnings[0].second;
    EXPECT_EQ(owner.warnings[0].first, *bucket.bucketUUID());
    if (c.noCommitNamed) {
      EXPECT_EQ(warning, fmt::format("the head of folder {} ({}) arrived damaged at every read; this backup went on "
                                     "from the backup of the folder this computer made last, which the destination "
                                     "took, commit {}, and the head names this backup now",
                                     name, root.string(), held.sha1()));
    } else {
      EXPECT_TRUE(
          warning.starts_with(fmt::format("the backup of folder {} ({}) that this one went on from (commit {}) "
                                          "could not be read at the destination",
                                          name, root.string(), missing)))
          << warning;
      EXPECT_NE(warning.find("this backup read every file again"), std::string::npos) << warning;
      EXPECT_NE(warning.find(fmt::format("commit {}, this computer's own last backup of the folder, stays at the "
                                         "destination (kept by the folder's recent history)",
                                         held.sha1())),
                std::string::npos)
          << warning;
    }
    repo = openRepo(bucket);
    ASSERT_TRUE(repo);
    BlobKey headKey = held;
    const Commit head = headCommit(*repo, &headKey);
    EXPECT_EQ(head.parentCommitBlobKey()->sha1(), c.noCommitNamed ? held.sha1() : missing);
    std::string output;
    EXPECT_EQ(restoreCheck(bucket, &output), 0) << output;
    if (!c.noCommitNamed) {
      // The line gone on from by name, and this computer's own, both kept.
      auto kept = repo->recentReflogCommitBlobKeys(Date::now());
      VOG_ASSERT_OK(kept);
      EXPECT_TRUE(std::ranges::any_of(*kept, [&](const BlobKey& k) { return k.sha1() == held.sha1(); }));
    }

    // The head is whole again: the next job backs up without a word.
    test::writeFile(root / "e.txt", bytesFromString("e"));
    owner.failed.clear();
    owner.warnings.clear();
    VOG_ASSERT_OK(runJob());
    EXPECT_TRUE(owner.failed.empty());
    EXPECT_TRUE(owner.warnings.empty());
    repo = openRepo(bucket);
    ASSERT_TRUE(repo);
    EXPECT_EQ(headCommit(*repo).parentCommitBlobKey(), std::optional<BlobKey>(headKey));
  }
}

// The head's root tree is damaged at rest (a byte flipped inside it, in a
// pack whose other objects read whole, the head's commit among them). With
// the pack in this computer's cache nothing is read from the destination;
// without it (a new computer, a cache removed) the tree cannot be read. No
// folder is locked out by that: the backup reads every file as a first
// backup would, its commit still descends from the head (a head only moves
// forward), the user is told what is damaged, and the independent reader
// restores the new head. Each case on a folder of its own.
TEST_F(CommitterTest, AHeadWhoseRootTreeIsDamagedAtRestIsBackedUpOnTopOfWithOrWithoutTheCache) {
  settledFiles = true;
  for (const bool cacheKept : {true, false}) {
    SCOPED_TRACE(cacheKept ? "the cache kept" : "the cache removed");
    const std::string name = cacheKept ? "Damaged tree cached" : "Damaged tree uncached";
    const fs::path root = scratch.path() / name;
    test::writeFile(root / "a.txt", bytesFromString("a"));
    test::writeFile(root / "sub" / "b.txt", bytesFromString("b"));
    Bucket bucket = addFolder(name);
    VOG_ASSERT_OK(runJob());
    auto repo = openRepo(bucket);
    ASSERT_TRUE(repo);
    BlobKey held = owner.headChanges.back().to;
    const Commit head = headCommit(*repo, &held);
    // The tree's stored bytes, found in the trees pack at the destination
    // and damaged there.
    auto stored = repo->treesPackSet().dataForSHA1(head.treeBlobKey().sha1(), false);
    VOG_ASSERT_OK(stored);
    bool damaged = false;
    for (const auto& entry : fs::recursive_directory_iterator(scratch.path() / "dest")) {
      if (!entry.is_regular_file() || entry.path().extension() != ".pack") continue;
      Bytes pack = test::readBytes(entry.path());
      auto at = std::search(pack.begin(), pack.end(), stored->begin(), stored->end());
      if (at == pack.end()) continue;
      at[static_cast<std::ptrdiff_t>(stored->size() / 2)] ^= 0x01;
      test::writeFile(entry.path(), pack);
      damaged = true;
    }
    ASSERT_TRUE(damaged);
    if (!cacheKept) fs::remove_all(library.cache() / target->targetUUID() / test::kComputerUUID / "packsets");
    test::writeFile(root / "c.txt", bytesFromString("c"));

    owner.succeeded.clear();
    owner.failed.clear();
    owner.warnings.clear();
    VOG_ASSERT_OK(runJob());
    EXPECT_TRUE(owner.failed.empty()) << owner.failed[0].second.description();
    EXPECT_EQ(std::count(owner.succeeded.begin(), owner.succeeded.end(), *bucket.bucketUUID()), 1);
    repo = openRepo(bucket);
    ASSERT_TRUE(repo);
    const Commit after = headCommit(*repo);
    EXPECT_EQ(after.parentCommitBlobKey(), std::optional<BlobKey>(held));
    if (cacheKept) {
      EXPECT_TRUE(owner.warnings.empty());
    } else {
      ASSERT_EQ(owner.warnings.size(), 1u);
      EXPECT_NE(owner.warnings[0].second.find(fmt::format("(commit {}) holds a list of files that cannot be read at "
                                                          "the destination",
                                                          held.sha1())),
                std::string::npos)
          << owner.warnings[0].second;
    }
    // The reader restores the new head whole; the damaged pack itself is
    // all it finds wrong (it stays: nothing is deleted on what reads show).
    std::string output;
    if (restoreCheck(bucket, &output) != 0) {
      std::istringstream lines(output);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("  ")) {
          EXPECT_TRUE(line.starts_with("  pack ")) << output;
        }
      }
      EXPECT_NE(output.find("(1 mismatches)"), std::string::npos) << output;
    }
  }
}

// The destination's list of folders is the job's only word on which folders
// there are. One flipped byte in a folder's name there, on every read, never
// lets the job end as a success with that folder left out; damaged once
// only, the list is read again and every folder is backed up.
TEST_F(CommitterTest, AFlippedByteInTheFolderListNeverEndsAsASuccessWithAFolderLeftOut) {
  RetryEngine::setSleeperForTesting([](double) {});
  const std::string kept = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  test::writeFile(scratch.path() / "A" / "f.txt", bytesFromString("a"));
  test::writeFile(scratch.path() / "B" / "f.txt", bytesFromString("b"));
  addFolder("A");
  Bucket b = addFolder("B", StorageType::S3, std::nullopt, kept);
  VOG_ASSERT_OK(runJob());
  auto headOfB = [&] { return openRepo(b)->headBlobKey(); };
  const auto before = headOfB();
  VOG_ASSERT_OK(before);
  owner.agreeToRetries = true;

  struct Flip {
    std::size_t position;
    char mask;
  } flips[] = {{0, 0x01}, {0, 0x40}, {1, 0x20}, {8, 0x01}, {13, 0x10}, {20, 0x02}, {35, 0x20}, {35, (char)0x80}};
  int round = 0;
  for (const Flip& flip : flips) {
    std::string damaged = kept;
    damaged[flip.position] = static_cast<char>(damaged[flip.position] ^ flip.mask);
    SCOPED_TRACE(damaged);
    ::usleep(20000);
    test::writeFile(scratch.path() / "B" / "f.txt", bytesFromString(fmt::format("b{}", ++round)));
    remote->setListingDamage([&](std::string_view path, std::vector<std::string>& names) {
      if (!path.ends_with("/buckets/")) return;
      for (auto& name : names)
        if (name == kept) name = damaged;
    });
    owner.succeeded.clear();
    owner.failed.clear();
    EXPECT_FALSE(runJob().has_value());
    EXPECT_EQ(headOfB(), before);
  }

  // Damaged on the first read only.
  bool damagedOnce = false;
  remote->setListingDamage([&](std::string_view path, std::vector<std::string>& names) {
    if (!path.ends_with("/buckets/") || std::exchange(damagedOnce, true)) return;
    for (auto& name : names)
      if (name == kept) name[8] = ',';
  });
  owner.succeeded.clear();
  owner.failed.clear();
  VOG_ASSERT_OK(runJob());
  EXPECT_TRUE(damagedOnce);
  EXPECT_EQ(owner.succeeded.size(), 2u);
  EXPECT_TRUE(owner.failed.empty());
  EXPECT_NE(headOfB(), before);
  remote->setListingDamage(nullptr);
  RetryEngine::setSleeperForTesting(nullptr);
}

// A folder this computer backed up before that the destination no longer
// lists (its entry lost there, or left out of the answer) fails the job
// that first finds it gone, by name and path, while the other folders are
// backed up; it is then no longer expected, and listed again it is backed
// up again. One deleted from this computer is not missed: its configuration
// is among the deleted folders, or the agent forgot it when the main
// application said so. A whole set that went is told once, not per folder.
// The cached object list is trusted only while every folder the job backs
// up has a head at the destination, whatever the record of backed-up
// folders says: a folder without one (its first backup, or its set was
// deleted) lists the destination afresh, once per job however many such
// folders there are; a folder with a head never does.
TEST_F(CommitterTest, AFolderWithoutAHeadListsTheDestinationOnceAndOneWithAHeadNever) {
  test::writeFile(scratch.path() / "A" / "f.txt", bytesFromString("a"));
  addFolder("A");
  auto listingsOfAJob = [&] {
    remote->resetCallCounts();
    auto result = runJob();
    EXPECT_TRUE(result.has_value()) << result.error().description();
    return remote->callCount(Op::ListObjects);
  };
  EXPECT_EQ(listingsOfAJob(), 1u);
  test::writeFile(scratch.path() / "A" / "g.txt", bytesFromString("more"));
  EXPECT_EQ(listingsOfAJob(), 0u);
  fs::remove(cacheFile("backedupfolders.txt"));
  EXPECT_EQ(listingsOfAJob(), 0u);
  for (const char* name : {"B", "C"}) {
    test::writeFile(scratch.path() / name / "f.txt", bytesFromString(name));
    addFolder(name);
  }
  fs::remove(cacheFile("backedupfolders.txt"));
  EXPECT_EQ(listingsOfAJob(), 1u);
  EXPECT_EQ(listingsOfAJob(), 0u);
}

// A folder that has no head job after job (its path is not there: a disk
// not mounted, or a first backup that keeps failing) lists the destination
// once, not at every job: a list read afresh while it had no head is
// trusted while it still has none and the list is the file read then. A
// list removed (as a salt put back removes it) or replaced, and a new folder
// without a head, each list it once more; a forced listing that fails is
// tried again before the job gives up. When the folder's path appears, the
// list is read afresh and its files are stored whole; should its head go
// again, the list is read anew.
TEST_F(CommitterTest, AFolderThatKeepsFailingWithoutAHeadListsTheDestinationOnlyOnce) {
  test::writeFile(scratch.path() / "A" / "f.txt", bytesFromString("a"));
  addFolder("A");
  const Bucket unmounted = addFolder("Unmounted");
  std::size_t changes = 0;
  // Listings of a job that backs up a change in A; only Unmounted fails.
  auto listingsOfAJob = [&](std::size_t succeeding = 1) {
    ::usleep(20000);
    test::writeFile(scratch.path() / "A" / "f.txt", fmt::format("a{}", ++changes));
    owner.succeeded.clear();
    owner.failed.clear();
    remote->resetCallCounts();
    auto result = runJob();
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(owner.succeeded.size(), succeeding);
    EXPECT_EQ(owner.failed.size(), 1u);
    for (const auto& [uuid, error] : owner.failed) EXPECT_EQ(uuid, *unmounted.bucketUUID()) << error.description();
    return remote->callCount(Op::ListObjects);
  };
  EXPECT_EQ(listingsOfAJob(), 1u);
  EXPECT_EQ(listingsOfAJob(), 0u);
  EXPECT_EQ(listingsOfAJob(), 0u);

  const std::string list = cacheFile("targetobjectset.dat");
  fs::copy_file(list, list + ".copy");
  fs::rename(list + ".copy", list);
  remote->failCall(Op::ListObjects, 1, Error("LocalRemoteFSErrorDomain", -1, "the listing was cut off"));
  EXPECT_EQ(listingsOfAJob(), 2u);
  EXPECT_EQ(listingsOfAJob(), 0u);
  fs::remove(list);
  EXPECT_EQ(listingsOfAJob(), 1u);
  EXPECT_EQ(listingsOfAJob(), 0u);
  fs::remove(scratch.path() / "dest" / "vogtest" / test::kComputerUUID / "salt");
  EXPECT_EQ(listingsOfAJob(), 1u);
  EXPECT_EQ(listingsOfAJob(), 0u);

  test::writeFile(scratch.path() / "B" / "f.txt", bytesFromString("b"));
  addFolder("B");
  EXPECT_EQ(listingsOfAJob(2), 1u);
  EXPECT_EQ(listingsOfAJob(2), 0u);

  // Backed up at last, it lists the destination first, whatever the note
  // says: objects may have gone since.
  test::writeFile(scratch.path() / "Unmounted" / "f.txt", bytesFromString("mounted at last"));
  owner.succeeded.clear();
  owner.failed.clear();
  remote->resetCallCounts();
  VOG_ASSERT_OK(runJob());
  EXPECT_EQ(remote->callCount(Op::ListObjects), 1u);
  EXPECT_EQ(owner.succeeded.size(), 3u);
  auto repo = openRepo(unmounted);
  ASSERT_NE(repo, nullptr);
  const Tree tree = treeAt(*repo, headCommit(*repo).treeBlobKey(), "");
  ASSERT_NE(tree.childNodeWithName("f.txt"), nullptr);
  EXPECT_EQ(fileData(*repo, *tree.childNodeWithName("f.txt")), bytesFromString("mounted at last"));
  // Its head gone again with its reflog (its set deleted elsewhere), the
  // list is read afresh. (A head gone while its reflog has entries is an
  // unreadable head, not a first backup.)
  fs::remove_all(scratch.path() / "dest" / "vogtest" / test::kComputerUUID / "bucketdata" / *unmounted.bucketUUID() /
                 "refs");
  remote->resetCallCounts();
  VOG_ASSERT_OK(runJob());
  EXPECT_EQ(remote->callCount(Op::ListObjects), 1u);
}

// A folder added while its disk was away lists the destination at its
// first job and not at the next. Elsewhere, another folder is then deleted
// and a cleanup there removes the objects no commit references: the list
// cached here still names them. When the disk is back holding the deleted
// folder's big file, the folder's first backup lists the destination before
// it stores anything, stores every object the list no longer names, and the
// independent reader restores it whole.
TEST_F(CommitterTest, AFolderWithoutAHeadListsAfreshBeforeItsFirstBackupWhateverTheNoteSays) {
  const Bytes big = test::noiseBytes(300'000, 7, 1);
  test::writeFile(scratch.path() / "A" / "f.txt", bytesFromString("a"));
  test::writeFile(scratch.path() / "Deleted" / "big.bin", big);
  const Bucket a = addFolder("A");
  const Bucket deleted = addFolder("Deleted");
  const Bucket disk = addFolder("Disk");
  auto listingsOfAJob = [&](bool diskThere) {
    owner.succeeded.clear();
    owner.failed.clear();
    remote->resetCallCounts();
    auto result = runJob();
    EXPECT_EQ(result.has_value(), diskThere) << (result ? "" : result.error().description());
    if (!diskThere) {
      EXPECT_EQ(owner.failed.size(), 1u);
      for (const auto& [uuid, error] : owner.failed) EXPECT_EQ(uuid, *disk.bucketUUID()) << error.description();
    }
    return remote->callCount(Op::ListObjects);
  };
  EXPECT_EQ(listingsOfAJob(false), 1u);
  EXPECT_EQ(listingsOfAJob(false), 0u);

  const fs::path computer = scratch.path() / "dest" / "vogtest" / test::kComputerUUID;
  fs::create_directories(computer / "deletedbuckets");
  fs::rename(computer / "buckets" / *deleted.bucketUUID(), computer / "deletedbuckets" / *deleted.bucketUUID());
  fs::remove_all(computer / "bucketdata" / *deleted.bucketUUID());
  // The cleanup elsewhere lists the destination with no list of its own;
  // the one here is put back as it was (the same file).
  const std::string list = cacheFile("targetobjectset.dat");
  fs::rename(list, list + ".here");
  const std::size_t objectsBefore = standaloneObjectFiles();
  {
    BackupParamSet bps(0, *target, test::kComputerUUID, false, false);
    Committer cleanup(bps, owner);
    VOG_ASSERT_OK(cleanup.removeUnreferencedObjects());
  }
  ASSERT_LT(standaloneObjectFiles(), objectsBefore);
  fs::rename(list + ".here", list);

  test::writeFile(scratch.path() / "Disk" / "copy of big.bin", big);
  test::writeFile(scratch.path() / "Disk" / "small.txt", bytesFromString("small"));
  EXPECT_EQ(listingsOfAJob(true), 1u);
  EXPECT_EQ(owner.succeeded.size(), 2u);
  std::string said;
  EXPECT_EQ(restoreCheck(disk, &said), 0) << said;
}

// A listing the job needs that fails (tried twice) fails the folders that
// may not trust the cached list, each by name and counted, and the others
// are backed up with it: a folder whose path appeared (the listing the note
// spared is made before its first backup), then a new folder beside it
// (the listing is made at the job's start). Once the destination lost
// backups, no folder trusts the cached list.
TEST_F(CommitterTest, AListingThatFailsFailsOnlyTheFoldersThatMayNotTrustTheCachedList) {
  test::writeFile(scratch.path() / "A" / "f.txt", bytesFromString("a"));
  const Bucket a = addFolder("A");
  const Bucket disk = addFolder("Disk");
  ASSERT_FALSE(runJob().has_value());  // Disk's path is not there
  const Error answered500("LocalRemoteFSErrorDomain", -1, "the listing was answered 500 Internal Server Error");
  std::size_t changes = 0;
  // The job, with every listing failing; A's file changes before it.
  auto jobWithListingsFailing = [&](const std::vector<const Bucket*>& failing) {
    ::usleep(20000);
    test::writeFile(scratch.path() / "A" / "f.txt", fmt::format("a{}", ++changes));
    owner.succeeded.clear();
    owner.failed.clear();
    owner.headChanges.clear();
    remote->resetCallCounts();
    remote->failEveryCall(Op::ListObjects, answered500);
    auto result = runJob();
    remote->failEveryCall(Op::ListObjects, std::nullopt);
    EXPECT_EQ(remote->callCount(Op::ListObjects), 2u);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().isErrorWithDomain("CommitterErrorDomain", Committer::kErrorFoldersFailed));
    EXPECT_EQ(result.error().description(),
              fmt::format("{} error{}; Open Vog to view", failing.size(), failing.size() == 1 ? "" : "s"));
    std::map<std::string, std::string> failed;
    for (const auto& [uuid, error] : owner.failed) failed.emplace(uuid, error.description());
    ASSERT_EQ(failed.size(), failing.size());
    for (const Bucket* folder : failing) {
      const std::string text = failed[*folder->bucketUUID()];
      EXPECT_NE(text.find(fmt::format("{} ({})", *folder->bucketName(), *folder->localPath())), std::string::npos)
          << text;
      EXPECT_NE(text.find(answered500.description()), std::string::npos) << text;
    }
    for (const auto& change : owner.headChanges) EXPECT_EQ(change.bucketUUID, *a.bucketUUID());
  };
  std::string said;
  // Nothing not listed afresh is noted as such: the failed folders list at
  // the next job.
  auto jobThatLists = [&](std::size_t backedUp) {
    owner.succeeded.clear();
    owner.failed.clear();
    remote->resetCallCounts();
    auto result = runJob();
    EXPECT_TRUE(result.has_value()) << result.error().description();
    EXPECT_EQ(remote->callCount(Op::ListObjects), 1u);
    EXPECT_EQ(owner.succeeded.size(), backedUp);
  };

  test::writeFile(scratch.path() / "Disk" / "f.txt", bytesFromString("disk"));
  jobWithListingsFailing({&disk});
  EXPECT_EQ(owner.succeeded, std::vector<std::string>{*a.bucketUUID()});
  EXPECT_FALSE(owner.headChanges.empty());
  EXPECT_EQ(restoreCheck(a, &said), 0) << said;

  test::writeFile(scratch.path() / "New" / "f.txt", bytesFromString("new"));
  const Bucket added = addFolder("New");
  jobWithListingsFailing({&disk, &added});
  EXPECT_EQ(owner.succeeded, std::vector<std::string>{*a.bucketUUID()});
  EXPECT_EQ(restoreCheck(a, &said), 0) << said;

  jobThatLists(3);
  EXPECT_EQ(restoreCheck(disk, &said), 0) << said;
  EXPECT_EQ(restoreCheck(added, &said), 0) << said;

  // New's backups deleted elsewhere: every folder fails.
  fs::remove(scratch.path() / "dest" / "vogtest" / test::kComputerUUID / "bucketdata" / *added.bucketUUID() / "refs" /
             "heads" / "master");
  jobWithListingsFailing({&a, &disk, &added});
  EXPECT_TRUE(owner.succeeded.empty());
  EXPECT_TRUE(owner.headChanges.empty());
}

// A named pipe in place of a cache record held the job in its open for
// ever, and a Unix socket was taken for a missing record and replaced: each
// record read that way, and with a folder or a symbolic link in its place,
// fails the job at once, naming the path, and is left as it is. Should a
// job wait on a pipe, a watchdog opens it for writing after a while, so that
// the job ends and this test fails instead of hanging.
TEST_F(CommitterTest, ACacheRecordThatIsNotARegularFileFailsTheJobNamingIt) {
  test::writeFile(scratch.path() / "A" / "f.txt", bytesFromString("a"));
  const Bucket a = addFolder("A");
  VOG_ASSERT_OK(runJob());
  struct Kind {
    const char* name;
    mode_t type;
  };
  const Kind kinds[] = {{"named pipe", S_IFIFO}, {"Unix socket", S_IFSOCK}, {"folder", S_IFDIR}, {"link", S_IFLNK}};
  for (const std::string& name : {std::string("backedupfolders.txt"), std::string("salt.dat"),
                                  std::string("targetobjectset.dat"), fmt::format("settled/{}.v2", *a.bucketUUID())}) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(fmt::format("{} as a {}", name, kind.name));
      const std::string path = cacheFile(name);
      ASSERT_TRUE(fs::exists(path));
      fs::rename(path, path + ".kept");
      switch (kind.type) {
        case S_IFDIR: fs::create_directory(path); break;
        case S_IFLNK: fs::create_symlink(path + ".kept", path); break;
        default: ASSERT_EQ(::mknod(path.c_str(), kind.type | 0600, 0), 0) << std::strerror(errno);
      }
      std::atomic<bool> ended{false};
      std::atomic<bool> waited{false};
      std::thread watchdog([&] {
        for (int i = 0; i < 100 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        while (!ended) {
          if (const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
            waited = true;
            ::close(fd);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      owner.failed.clear();
      auto result = runJob();
      ended = true;
      watchdog.join();
      EXPECT_FALSE(waited) << "the job waited on the named pipe";
      ASSERT_FALSE(result.has_value());
      std::string told = result.error().description();
      for (const auto& [uuid, error] : owner.failed) told += "\n" + error.description();
      EXPECT_NE(told.find(path + " is not a regular file"), std::string::npos) << told;
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & S_IFMT, kind.type) << "it was replaced";
      fs::remove(path);
      fs::rename(path + ".kept", path);
    }
  }
  VOG_ASSERT_OK(runJob());
}

// A folder in place of a cached pack copy is no copy of the pack: reads
// fetch the pack from the destination (once, not for every object read from
// it), and a job that replaces the pack removes it there and leaves the
// folder, and what is in it, alone. Every folder of the job is backed up.
TEST_F(CommitterTest, AFolderInPlaceOfACachedPackCopyIsLeftAloneAndEveryFolderIsBackedUp) {
  for (int i = 0; i < 20; ++i) test::writeFile(scratch.path() / "A" / fmt::format("d{}", i) / "f.txt", "a");
  test::writeFile(scratch.path() / "B" / "f.txt", bytesFromString("b"));
  const Bucket a = addFolder("A");
  const Bucket b = addFolder("B");
  VOG_ASSERT_OK(runJob());
  int round = 0;
  // Reads from the destination of a job that changes a file in each folder.
  auto readsOfAJob = [&] {
    ::usleep(20000);
    ++round;
    test::writeFile(scratch.path() / "A" / "f.txt", fmt::format("a{}", round));
    test::writeFile(scratch.path() / "B" / "f.txt", fmt::format("b{}", round));
    owner.succeeded.clear();
    owner.failed.clear();
    remote->resetCallCounts();
    auto result = runJob();
    EXPECT_TRUE(result.has_value()) << result.error().description();
    EXPECT_EQ(owner.succeeded.size(), 2u);
    return remote->callCount(Op::ContentsOfFile);
  };
  const std::uint64_t withCopies = readsOfAJob();
  std::vector<fs::path> copies;
  for (const auto& entry : fs::recursive_directory_iterator(cacheFile("packsets"))) {
    if (entry.path().extension() == ".pack") copies.push_back(entry.path());
  }
  ASSERT_GE(copies.size(), 2u);
  for (const fs::path& copy : copies) {
    fs::remove(copy);
    test::writeFile(copy / "kept.txt", "someone else's");
  }
  auto packsAtTheDestination = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(scratch.path() / "dest")) {
      if (entry.path().extension() == ".pack") ++n;
    }
    return n;
  };
  const std::size_t packsBefore = packsAtTheDestination();
  // Each folder's estimate and backup fetch each pack once.
  EXPECT_LE(readsOfAJob(), withCopies + 2 * copies.size());
  for (const fs::path& copy : copies) EXPECT_EQ(test::readText(copy / "kept.txt"), "someone else's") << copy;
  EXPECT_EQ(packsAtTheDestination(), packsBefore) << "the replaced packs stayed at the destination";
  for (const auto& [bucket, content] : {std::pair{a, "a2"}, std::pair{b, "b2"}}) {
    auto repo = openRepo(bucket);
    ASSERT_NE(repo, nullptr);
    const Tree tree = treeAt(*repo, headCommit(*repo).treeBlobKey(), "");
    ASSERT_NE(tree.childNodeWithName("f.txt"), nullptr);
    EXPECT_EQ(fileData(*repo, *tree.childNodeWithName("f.txt")), bytesFromString(content));
    EXPECT_EQ(tree.childNodeNames().size(), bucket.bucketUUID() == a.bucketUUID() ? 21u : 1u);
  }
}

TEST_F(CommitterTest, AFolderBackedUpBeforeThatLeavesTheListFailsOneJobUnlessItWasDeleted) {
  test::writeFile(scratch.path() / "A" / "f.txt", bytesFromString("a"));
  test::writeFile(scratch.path() / "B" / "f.txt", bytesFromString("b"));
  test::writeFile(scratch.path() / "C" / "f.txt", bytesFromString("c"));
  Bucket a = addFolder("A");
  Bucket b = addFolder("B");
  Bucket c = addFolder("C");
  VOG_ASSERT_OK(runJob());
  const std::string uuidA = *a.bucketUUID();
  const std::string uuidB = *b.bucketUUID();
  const std::string uuidC = *c.bucketUUID();
  const fs::path computer = scratch.path() / "dest" / "vogtest" / test::kComputerUUID;
  const fs::path buckets = computer / "buckets";
  const fs::path deletedBuckets = computer / "deletedbuckets";
  auto gone = [&](const char* name) {
    return fmt::format(
        "folder {} ({}) is no longer at the destination and will not be backed up unless it is "
        "added again",
        name, (scratch.path() / name).string());
  };

  // Folder UUID -> the failure's text; the job's own error says it too.
  auto expectMissing = [&](const std::map<std::string, std::string>& missing) {
    owner.succeeded.clear();
    owner.failed.clear();
    auto result = runJob();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().isErrorWithDomain("CommitterErrorDomain", Committer::kErrorFoldersFailed));
    std::map<std::string, std::string> reported;
    std::vector<std::string> texts;
    for (const auto& [uuid, error] : owner.failed) {
      reported.emplace(uuid, error.description());
      texts.push_back(error.description());
    }
    EXPECT_EQ(reported, missing);
    EXPECT_EQ(result.error().description(), fmt::format("{}", fmt::join(texts, "; ")));
    EXPECT_EQ(std::ranges::count(owner.succeeded, uuidA), 1);
    for (const auto& [uuid, text] : missing) EXPECT_EQ(std::ranges::count(owner.succeeded, uuid), 0);
  };
  auto expectSuccess = [&](std::size_t backedUp) {
    owner.succeeded.clear();
    owner.failed.clear();
    auto result = runJob();
    ASSERT_TRUE(result.has_value()) << result.error().description();
    EXPECT_TRUE(owner.failed.empty());
    EXPECT_EQ(owner.succeeded.size(), backedUp);
  };

  // Left out of the answer while a direct read finds its configuration: a
  // damaged listing, told by every job and never forgotten; listed again,
  // backed up again.
  const std::string leftOut = fmt::format(
      "folder B ({}) was left out of the destination's list of folders though its configuration is there (a "
      "damaged listing); it was not backed up and is looked for again next time",
      (scratch.path() / "B").string());
  remote->setListingDamage([&](std::string_view path, std::vector<std::string>& names) {
    if (path.ends_with("/buckets/")) std::erase(names, uuidB);
  });
  expectMissing({{uuidB, leftOut}});
  expectMissing({{uuidB, leftOut}});
  EXPECT_NE(test::readText(cacheFile("backedupfolders.txt")).find(uuidB), std::string::npos);
  remote->setListingDamage(nullptr);
  expectSuccess(3);

  // A record line whose UUID was damaged into another UUID names a path
  // that this job backs up: no "will not be backed up" for it, and the
  // line goes.
  {
    const std::string recordPath = cacheFile("backedupfolders.txt");
    std::string recordText = test::readText(recordPath);
    const auto at = recordText.find(uuidC);
    ASSERT_NE(at, std::string::npos);
    recordText[at] = recordText[at] == '0' ? '1' : '0';
    test::writeFile(recordPath, bytesFromString(recordText));
    expectSuccess(3);
    EXPECT_EQ(test::readText(recordPath).find(recordText.substr(at, 36)), std::string::npos);
  }

  // Lost at the destination (their backups stay): each folder told once.
  // A record in the cache that lost a line no longer names that folder.
  fs::rename(buckets / uuidB, scratch.path() / "B.configuration");
  fs::rename(buckets / uuidC, scratch.path() / "C.configuration");
  const std::string record = cacheFile("backedupfolders.txt");
  std::string text = test::readText(record);
  const auto line = text.find(uuidC);
  ASSERT_NE(line, std::string::npos);
  text[line + 8] = ',';
  test::writeFile(record, bytesFromString(text));
  expectMissing({{uuidB, gone("B")}});
  expectSuccess(1);
  fs::rename(scratch.path() / "C.configuration", buckets / uuidC);
  fs::rename(scratch.path() / "B.configuration", buckets / uuidB);
  expectSuccess(3);
  fs::rename(buckets / uuidB, scratch.path() / "B.configuration");
  fs::rename(buckets / uuidC, scratch.path() / "C.configuration");
  expectMissing({{uuidB, gone("B")}, {uuidC, gone("C")}});
  expectSuccess(1);

  // Deleted from this computer: kept among the deleted folders, or gone
  // from there too.
  fs::rename(scratch.path() / "B.configuration", buckets / uuidB);
  fs::rename(scratch.path() / "C.configuration", buckets / uuidC);
  expectSuccess(3);
  fs::create_directories(deletedBuckets);
  fs::rename(buckets / uuidB, deletedBuckets / uuidB);
  expectSuccess(2);
  fs::remove(deletedBuckets / uuidB);
  expectSuccess(2);

  // Removed outright by the main application, which the agent heard of.
  fs::remove(buckets / uuidC);
  BackedUpFolders::forgetFolderEverywhere(uuidC);
  expectSuccess(1);

  // The whole set went (configurations and backups; the salt stayed): one
  // failure tells it, naming every folder.
  test::writeFile(scratch.path() / "D" / "f.txt", bytesFromString("d"));
  addFolder("D");
  expectSuccess(2);
  fs::remove_all(buckets);
  fs::remove_all(computer / "bucketdata");
  owner.succeeded.clear();
  owner.failed.clear();
  auto lost = runJob();
  ASSERT_FALSE(lost.has_value());
  ASSERT_EQ(owner.failed.size(), 1u);
  EXPECT_EQ(lost.error().description(), owner.failed[0].second.description());
  EXPECT_EQ(
      lost.error().description(),
      fmt::format("the backup set of this computer at {} was deleted or lost: folders A ({}) and D ({}) are no "
                  "longer at the destination and will not be backed up unless they are added again",
                  target->endpointDisplayName(), (scratch.path() / "A").string(), (scratch.path() / "D").string()));
  expectSuccess(0);
}

// Destination and computer UUIDs name cache folders that the job removes:
// one that is not UUID-shaped is refused before anything is touched.
TEST_F(CommitterTest, MalformedUUIDsAreRefused) {
  const fs::path victim = library.cache() / "victim";
  fs::create_directories(victim / "inprogress");
  remote->resetCallCounts();
  struct Case {
    std::string targetUUID;
    std::string computerUUID;
  } cases[] = {{"..", test::kComputerUUID}, {target->targetUUID(), "../victim"}, {target->targetUUID(), ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.targetUUID + " " + c.computerUUID);
    Target odd(c.targetUUID, target->endpoint(), TargetSchedule(), false);
    BackupParamSet bps(0, odd, c.computerUUID, false, false);
    Committer committer(bps, owner);
    for (auto result : {committer.commit(), committer.reset()}) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().isErrorWithDomain("CommitterErrorDomain", -1));
    }
  }
  EXPECT_TRUE(fs::exists(victim / "inprogress"));
  EXPECT_EQ(remote->callCount(Op::WriteData), 0u);
}

}  // namespace
}  // namespace vog

namespace vog {
namespace {

// Against moto_server: the Glacier lifecycle rule is put into the S3 bucket
// named by the endpoint path's first component, for the "glacier/" folder
// under the rest of the path, and the size summary then has a Glacier part.
TEST(CommitterS3Test, GlacierRuleGoesToTheEndpointsFirstComponent) {
  test::PeerProcess* moto = test::sharedMoto();
  if (moto == nullptr) VOG_SKIP_FOR_MISSING_PEER("moto_server did not start");
  test::ScratchLibrary library;
  test::ScratchDir scratch;
  CacheOwnership::shared().setUID(::getuid(), ::getgid());
  test::useInMemoryKeychain();
  const Target target = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/glacierjob/sub", moto->port()));
  VOG_ASSERT_OK(target.setSecret("secret", {}));
  auto s3 = target.s3();
  VOG_ASSERT_OK(s3);
  VOG_ASSERT_OK((*s3)->createS3Bucket("glacierjob", std::nullopt, nullptr));
  const test::Provisioner provisioner(target, test::kComputerUUID);
  VOG_ASSERT_OK(provisioner.ensureSalt());
  VOG_ASSERT_OK(provisioner.storeEncryptionPassword(kCommitterPassword));
  test::writeFile(scratch.path() / "Docs" / "f.txt", bytesFromString("to moto"));
  test::Provisioner::FolderSpec spec;
  spec.localPath = (scratch.path() / "Docs").string();
  VOG_ASSERT_OK(provisioner.createFolder(spec, kCommitterPassword));

  RecordingOwner owner;
  BackupParamSet bps(0, target, test::kComputerUUID, false, false);
  Committer committer(bps, owner);
  RepoClock repoClock;
  repoClock.sleep = [](std::chrono::milliseconds) {};
  committer.setRepoClockForTesting(repoClock);
  committer.setSupportsGlacierForTesting(true);
  auto result = committer.commit();
  ASSERT_TRUE(result.has_value()) << result.error().description();
  EXPECT_EQ(owner.succeeded.size(), 1u);

  auto contains = (*s3)->containsLifecyclePolicyWithId(Committer::kGlacierLifecyclePolicyId, "glacierjob", nullptr,
                                                       std::string_view("sub/glacier/"));
  ASSERT_TRUE(contains.has_value()) << contains.error().description();
  EXPECT_TRUE(*contains);
  const auto json =
      JSON::JSONValue(test::readText(library.cache() / target.targetUUID() / test::kComputerUUID / "totalsize.json"));
  VOG_ASSERT_OK(json);
  EXPECT_TRUE(json->contains("glacierObjectsSize"));
}

}  // namespace
}  // namespace vog

namespace vog {
namespace {

// A commit job against moto_server through a proxy that damages chosen
// answers as a bad network does: answers cut inside their headers, unframed
// or cut short, empty, or with a byte flipped. Each damaged read is made
// again and the job backs up every folder; a folder configuration that
// stays damaged fails its folder and the job.
TEST_F(CommitterS3FaultProxyTest, DamagedAnswersAreReadAgainAndAFolderThatStaysDamagedFails) {
  auto setRules = [&](const nlohmann::json& rules) { proxy->setRules(rules); };
  auto faultsServed = [&] { return proxy->faultsServed(); };

  // A bucket of each run's own: moto lives as long as the program, and a
  // repeated run must not find the folders of the one before.
  static int runs = 0;
  ASSERT_NO_FATAL_FAILURE(useBucket(fmt::format("faultjob-{}", ++runs)));
  const test::Provisioner provisioner(*target, test::kComputerUUID);
  VOG_ASSERT_OK(provisioner.ensureSalt());
  VOG_ASSERT_OK(provisioner.storeEncryptionPassword(kCommitterPassword));
  std::vector<Bucket> folders;
  for (const char* name : {"A", "B"}) {
    test::writeFile(scratch.path() / name / "f.txt", bytesFromString(name));
    test::Provisioner::FolderSpec spec;
    spec.localPath = (scratch.path() / name).string();
    spec.bucketName = name;
    auto folder = provisioner.createFolder(spec, kCommitterPassword);
    ASSERT_TRUE(folder.has_value()) << folder.error().description();
    folders.push_back(*folder);
  }
  const std::string configOfA = "/buckets/" + *folders[0].bucketUUID() + "$";
  const std::string configOfB = "/buckets/" + *folders[1].bucketUUID() + "$";

  RecordingOwner owner;
  owner.agreeToRetries = true;
  auto run = [&] { return runBackupJob(*target, owner); };

  setRules(
      {{{"method", "GET"}, {"path", configOfA}, {"fault", "cut_headers"}},
       {{"method", "GET"}, {"path", configOfA}, {"fault", "flip_byte"}, {"at", configurationByteToFlip(folders[0])}},
       {{"method", "GET"}, {"path", "/salt$"}, {"fault", "cut_headers"}},
       {{"method", "GET"}, {"path", "/salt$"}, {"fault", "empty"}},
       {{"method", "GET"}, {"path", "[?&]prefix="}, {"fault", "unframed"}},
       {{"method", "GET"}, {"path", "[?&]prefix="}, {"fault", "empty"}, {"times", 2}}});
  auto first = run();
  ASSERT_TRUE(first.has_value()) << first.error().description();
  EXPECT_EQ(owner.succeeded.size(), 2u);
  EXPECT_TRUE(owner.failed.empty());
  auto served = faultsServed();
  EXPECT_EQ(served["cut_headers"], 2);
  EXPECT_EQ(served["empty"], 3);
  EXPECT_EQ(served["unframed"], 1);
  EXPECT_EQ(served["flip_byte"], 1);

  // The heads of both folders now exist: damaged head reads are read again too.
  for (const char* name : {"A", "B"}) test::writeFile(scratch.path() / name / "g.txt", bytesFromString("more"));
  // One of each fault per folder: a rule that any folder's head read could
  // take would leave the order in which the two heads meet them to chance.
  std::vector<nlohmann::json> headRules;
  for (const auto& folder : folders) {
    const std::string head = "/bucketdata/" + *folder.bucketUUID() + "/refs/heads/master$";
    for (const char* fault : {"cut_headers", "short", "empty"})
      headRules.push_back({{"method", "GET"}, {"path", head}, {"fault", fault}});
  }
  setRules(headRules);
  auto second = run();
  ASSERT_TRUE(second.has_value()) << second.error().description();
  EXPECT_EQ(owner.succeeded.size(), 2u);
  served = faultsServed();
  EXPECT_EQ(served["cut_headers"] + served["short"] + served["empty"], 6);

  setRules({{{"method", "GET"},
             {"path", configOfB},
             {"fault", "flip_byte"},
             {"at", configurationByteToFlip(folders[1])},
             {"times", 1000}}});
  auto third = run();
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().description(), "1 error; Open Vog to view");
  EXPECT_EQ(owner.succeeded, std::vector<std::string>{*folders[0].bucketUUID()});
  ASSERT_EQ(owner.failed.size(), 1u);
  EXPECT_EQ(owner.failed[0].first, *folders[1].bucketUUID());
}

// Agrees to every repeat of a failed read.
class RepeatingDelegate final : public TargetConnectionDelegate {
 public:
  bool targetConnectionShouldRetryOnTransientError(Error&) override { return true; }
};

std::string md5Hex(std::span<const std::uint8_t> data) {
  auto md5 = Digest::digest(Digest::Algorithm::MD5, data, "test");
  VOG_EXPECT_OK(md5);
  return StringExtra::hexStringWithData(md5.value_or(Bytes{}));
}

std::string etagIsNoMD5Text(std::string_view etag) {
  return fmt::format(
      "the ETag the server sent ({}) is not the MD5 of the salt that arrived: either it was damaged on the way, or "
      "this server's ETags are not MD5s (encryption at rest, a gateway)",
      etag);
}

// One write through S3RemoteFS, and what the server stored: moto's own
// copy, read past the proxy.
class WriteThroughTheProxy {
 public:
  WriteThroughTheProxy(const Target& target, int motoPort, std::string bucket)
      : remoteFS_(target),
        direct_(test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", motoPort, bucket))),
        bucket_(std::move(bucket)) {}
  std::string path(std::string_view name) const { return fmt::format("/{}/{}", bucket_, name); }
  Result<void> write(std::string_view name, const Bytes& data, bool createOnly) {
    RepeatingDelegate delegate;
    return createOnly ? remoteFS_.createData(data, path(name), &delegate)
                      : remoteFS_.writeData(data, path(name), nullptr, &delegate);
  }
  Result<Bytes> stored(std::string_view name) { return (*direct_.s3())->dataAtPath(path(name), nullptr); }

 private:
  S3RemoteFS remoteFS_;
  Target direct_;
  std::string bucket_;
};

// Every write carries its Content-MD5: a server that checks it refuses a
// body damaged on the way (400 BadDigest), and the write is made again, a
// create-only one too (the refusal says nothing of the condition). moto, like
// s3rver, checks neither it nor the signed payload hash: it stores what
// arrived and answers its MD5, which is not the MD5 of what was sent. The
// object read back then differs from the bytes sent: a plain write is made
// again; a create-only one fails, what is stored left as it is (another
// writer may have put it there since).
TEST_F(CommitterS3FaultProxyTest, AWriteDamagedOnTheWayIsRefusedOrWrittenAgainNeverTakenAsStored) {
  ASSERT_NO_FATAL_FAILURE(useBucket("damagedwrite"));
  WriteThroughTheProxy through(*target, moto->port(), "damagedwrite");
  struct Case {
    const char* name;
    const char* fault;
    bool createOnly;
    int puts;          // requests that reached the proxy
    bool storedWhole;  // else the write fails as damaged
  };
  int n = 0;
  for (const Case& c : {Case{"checked", "damage_body_checked", false, 2, true},
                        Case{"checked, create-only", "damage_body_checked", true, 2, true},
                        Case{"unchecked", "damage_body", false, 2, true},
                        Case{"unchecked, without Content-MD5", "damage_body_drop_md5", false, 2, true},
                        Case{"unchecked, create-only", "damage_body", true, 1, false}}) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("object-{}", ++n);
    const Bytes data = test::noiseBytes(70'000, n, 0);
    proxy->setRules({{{"method", "PUT"}, {"path", name + "$"}, {"fault", c.fault}, {"times", 1}}});
    auto written = through.write(name, data, c.createOnly);
    EXPECT_EQ(proxy->requestsMatching("PUT", name + "$"), c.puts);
    EXPECT_EQ(proxy->writesWithoutTheirContentMD5(), 0);
    const auto served = proxy->faultsServed();
    EXPECT_EQ(served.size(), 1u);
    if (std::string_view(c.fault) == "damage_body_checked") {
      EXPECT_EQ(served.count("bad_digest"), 1u);
    }
    auto stored = through.stored(name);
    VOG_ASSERT_OK(stored);
    if (c.storedWhole) {
      VOG_EXPECT_OK(written);
      EXPECT_EQ(*stored, data);
      continue;
    }
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code(), ErrorCode::DamagedWrite) << written.error().description();
    EXPECT_NE(written.error().description().find(
                  fmt::format("the write of {} arrived damaged: the ETag \"{}\" of its answer is not the MD5 ({}) of "
                              "the 70000 bytes sent, and 70000 other bytes were read back",
                              through.path(name), md5Hex(*stored), md5Hex(data))),
              std::string::npos)
        << written.error().description();
    EXPECT_NE(*stored, data);
  }
}

// That a server's ETags are no MD5s of the bytes is shown only by a write
// read back whole under the same ETag: one odd answer (which damage gives
// too) shows nothing. The first answer whose ETag is the MD5 of the bytes
// lets the note lapse.
TEST_F(CommitterS3FaultProxyTest, OnlyAWriteReadBackWholeUnderTheSameETagShowsThatETagsAreNoMD5s) {
  ASSERT_NO_FATAL_FAILURE(useBucket("etagproof"));
  WriteThroughTheProxy through(*target, moto->port(), "etagproof");
  const Bytes data = bytesFromString("a head, say");

  proxy->setRules({{{"method", "PUT"}, {"path", "/odd$"}, {"fault", "etag_not_md5"}}});
  VOG_ASSERT_OK(through.write("odd", data, false));
  EXPECT_EQ(proxy->requestsMatching("GET", "/odd$"), 1);
  EXPECT_TRUE(DigestTrust::digestsAreOfTheBytes(*target));
  EXPECT_FALSE(fs::exists(DigestTrust::notePath(*target)));

  proxy->faultsServed();
  proxy->setRules({{{"path", "/atrest$"}, {"fault", "etag_not_md5"}, {"times", 2}}});
  VOG_ASSERT_OK(through.write("atrest", data, false));
  EXPECT_EQ(proxy->faultsServed()["etag_not_md5"], 2);
  EXPECT_FALSE(DigestTrust::digestsAreOfTheBytes(*target));
  EXPECT_TRUE(fs::exists(DigestTrust::notePath(*target)));

  proxy->setRules(nlohmann::json::array());
  VOG_ASSERT_OK(through.write("plain", data, false));
  EXPECT_TRUE(DigestTrust::digestsAreOfTheBytes(*target));
  EXPECT_FALSE(fs::exists(DigestTrust::notePath(*target)));
}

// Backups through a front that damages writes' bodies before moto, which
// checks no digest of a payload: a pack, an index or a head that arrives
// damaged is written again, and the independent reader finds every backup
// whole; so it does where the server's ETags are no MD5s at all. A pack
// that arrives damaged every time fails its folder (no success with a
// damaged pack, no head on it), and the next backup leaves nothing damaged.
TEST_F(CommitterS3FaultProxyTest, BackupsWhoseWritesArriveDamagedEndWholeOrFail) {
  static int runs = 0;
  const std::string bucket = fmt::format("damagedbackup-{}", ++runs);
  ASSERT_NO_FATAL_FAILURE(useBucket(bucket));
  const fs::path source = scratch.path() / "Docs";
  const std::optional<Bucket> folder = docsFolder(source);
  ASSERT_TRUE(folder.has_value());
  RecordingOwner owner;
  owner.agreeToRetries = true;
  auto restoreCheck = [&] {
    std::string output;
    EXPECT_EQ(restoreCheckAtMoto(moto->port(), bucket, *folder->bucketUUID(), source, &output), 0) << output;
  };
  VOG_ASSERT_OK(runBackupJob(*target, owner));
  proxy->faultsServed();

  const std::string blobsPack = "-blobs/[0-9a-f]{40}\\.pack$";
  const std::string treesIndex = "-trees/[0-9a-f]{40}\\.index$";
  const std::string head = "/refs/heads/master$";
  const nlohmann::json everyAnswerNoMD5 = {{"path", "."}, {"fault", "etag_not_md5"}, {"times", 100000}};
  struct Case {
    const char* name;
    const std::string& path;
    const char* fault;
    bool etagsNoMD5s;
  };
  int n = 0;
  for (const Case& c :
       {Case{"a blobs pack, before a server that checks Content-MD5", blobsPack, "damage_body_checked", false},
        Case{"a blobs pack", blobsPack, "damage_body", false},
        Case{"a blobs pack, without its Content-MD5", blobsPack, "damage_body_drop_md5", false},
        Case{"an index", treesIndex, "damage_body", false}, Case{"a head", head, "damage_body", false},
        Case{"a blobs pack, at a server whose ETags are no MD5s", blobsPack, "damage_body", true}}) {
    SCOPED_TRACE(c.name);
    test::writeFile(source / fmt::format("{}.txt", ++n), bytesFromString(c.name));
    nlohmann::json rules = {{{"method", "PUT"}, {"path", c.path}, {"fault", c.fault}}};
    if (c.etagsNoMD5s) rules.push_back(everyAnswerNoMD5);
    proxy->setRules(rules);
    auto job = runBackupJob(*target, owner);
    ASSERT_TRUE(job.has_value()) << job.error().description();
    EXPECT_EQ(owner.succeeded.size(), 1u);
    EXPECT_EQ(proxy->requestsMatching("PUT", c.path), 2);
    EXPECT_EQ(proxy->writesWithoutTheirContentMD5(), 0);
    const std::string served = std::string_view(c.fault) == "damage_body_checked" ? "bad_digest" : c.fault;
    EXPECT_EQ(proxy->faultsServed()[served], 1);
    EXPECT_EQ(DigestTrust::digestsAreOfTheBytes(*target), !c.etagsNoMD5s);
    restoreCheck();
  }

  // Damaged every time: the folder fails, and its head stays where it was.
  test::writeFile(source / "kept.txt", bytesFromString("damaged on every write"));
  proxy->setRules({{{"method", "PUT"}, {"path", blobsPack}, {"fault", "damage_body"}, {"times", 100000}}});
  owner.headChanges.clear();
  auto failed = runBackupJob(*target, owner);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(owner.succeeded.empty());
  ASSERT_EQ(owner.failed.size(), 1u);
  EXPECT_NE(owner.failed[0].second.description().find("arrived damaged"), std::string::npos)
      << owner.failed[0].second.description();
  EXPECT_TRUE(owner.headChanges.empty());
  EXPECT_EQ(proxy->requestsMatching("PUT", blobsPack), 4);

  proxy->setRules(nlohmann::json::array());
  VOG_ASSERT_OK(runBackupJob(*target, owner));
  EXPECT_EQ(owner.succeeded.size(), 1u);
  restoreCheck();
}

// A caching intermediary serves the same damaged copy of the salt to every
// read, with the object's own ETag (its MD5): two reads that agree are not
// taken, the bytes must match the ETag. Nothing vouches for the damaged
// bytes (no local copy holds them, no head decrypts under them): nothing is
// kept while the damage lasts, and the error names both causes; once a
// whole copy arrives, it is the salt. A local copy vouches for its own bytes
// only.
TEST_F(CommitterS3FaultProxyTest, ASaltServedDamagedAlikeTwiceIsCheckedAgainstItsETag) {
  ASSERT_NO_FATAL_FAILURE(useBucket("etagsalt"));
  const test::Provisioner provisioner(*target, test::kComputerUUID);
  VOG_ASSERT_OK(provisioner.ensureSalt());
  VogSalt vogSalt(*target, test::kComputerUUID);
  const Bytes salt = test::readBytes(vogSalt.localPath());
  ASSERT_EQ(salt.size(), VogSalt::kSaltLength);
  RepeatingDelegate delegate;

  struct Case {
    const char* name;
    int damagedReads;
    bool localCopy;
    bool kept;
  };
  for (const Case& c :
       {Case{"every read damaged alike", 1000, false, false}, Case{"the first two damaged", 2, false, true},
        Case{"every read damaged alike, with a local copy", 1000, true, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(vogSalt.localPath());
    if (c.localCopy) test::writeFile(vogSalt.localPath(), salt);
    proxy->setRules({{{"method", "GET"}, {"path", "/salt$"}, {"fault", "flip_byte"}, {"times", c.damagedReads}}});
    auto read = vogSalt.saltWithTargetConnectionDelegate(&delegate);
    const int served = proxy->faultsServed()["flip_byte"];
    if (!c.kept) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().code(), ErrorCode::DigestMismatch) << read.error().description();
      EXPECT_EQ(read.error().description(), etagIsNoMD5Text(md5Hex(salt)));
      EXPECT_EQ(served, DamagedReadRetry::kMaximumReads);
      EXPECT_EQ(fs::exists(vogSalt.localPath()), c.localCopy);
      if (c.localCopy) {
        EXPECT_EQ(test::readBytes(vogSalt.localPath()), salt);
      }
      // A server whose ETags are MD5s is not taken for one whose are not.
      EXPECT_TRUE(DigestTrust::digestsAreOfTheBytes(*target));
      EXPECT_FALSE(fs::exists(DigestTrust::notePath(*target)));
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().description();
    EXPECT_EQ(*read, salt);
    EXPECT_EQ(served, 2);
    EXPECT_EQ(test::readBytes(vogSalt.localPath()), salt);
  }
}

// An S3-compatible server that encrypts or compresses objects at rest (or a
// gateway in front of one) answers with a 32-hex ETag that is not the MD5
// of the bytes. The salt is taken wherever something vouches for its bytes:
// the salt the set-up itself just wrote, the local copy, a head that
// decrypts under it; only where nothing does is it refused, naming both
// causes. A write whose answer's ETag is not the MD5 of the bytes sent
// shows it for the destination.
TEST_F(CommitterS3FaultProxyTest, ASaltWhoseETagIsNoMD5IsTakenWhereSomethingVouchesForIt) {
  RepeatingDelegate delegate;

  struct Case {
    const char* name;
    const char* bucket;
    bool onWrites;  // else on reads only
  };
  for (const Case& c : {Case{"on the answers to writes and reads", "etagnotmd5-rw", true},
                        Case{"on the answers to reads only", "etagnotmd5-r", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(library.cache());
    DigestTrust::forgetForTesting();
    ASSERT_NO_FATAL_FAILURE(useBucket(c.bucket));
    nlohmann::json rules = {
        {{"method", "GET"}, {"path", "/(salt|probe)$"}, {"fault", "etag_not_md5"}, {"times", 100000}}};
    if (c.onWrites) {
      rules.push_back({{"method", "PUT"}, {"path", "/(salt|probe)$"}, {"fault", "etag_not_md5"}, {"times", 100000}});
    }
    proxy->setRules(rules);
    VogSalt vogSalt(*target, test::kComputerUUID);
    auto forgetWhatTheServerShowed = [&] {
      DigestTrust::forgetForTesting();
      fs::remove(DigestTrust::notePath(*target));
    };

    // The set-up reads back the very salt it wrote.
    const test::Provisioner provisioner(*target, test::kComputerUUID);
    auto made = provisioner.ensureSalt();
    ASSERT_TRUE(made.has_value()) << made.error().description();
    const Bytes salt = *made;
    EXPECT_EQ(test::readBytes(vogSalt.localPath()), salt);
    const Target direct = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto->port(), c.bucket));
    EXPECT_EQ((*direct.s3())->dataAtPath(fmt::format("/{}/{}/salt", c.bucket, test::kComputerUUID), nullptr),
              Result<Bytes>(salt));
    EXPECT_FALSE(DigestTrust::digestsAreOfTheBytes(*target));
    EXPECT_EQ(test::readText(DigestTrust::notePath(*target)), target->endpoint().absoluteString());

    // The answer to a write alone shows it.
    forgetWhatTheServerShowed();
    S3RemoteFS remoteFS(*target);
    ASSERT_TRUE(
        remoteFS.writeData(bytesFromString("probe"), fmt::format("/{}/probe", c.bucket), nullptr, nullptr).has_value());
    EXPECT_EQ(DigestTrust::digestsAreOfTheBytes(*target), !c.onWrites);

    // No local copy and no head: nothing vouches for the bytes.
    forgetWhatTheServerShowed();
    fs::remove(vogSalt.localPath());
    auto unvouched = vogSalt.saltWithTargetConnectionDelegate(&delegate);
    ASSERT_FALSE(unvouched.has_value());
    EXPECT_EQ(unvouched.error().code(), ErrorCode::DigestMismatch);
    EXPECT_EQ(unvouched.error().description(), etagIsNoMD5Text(md5Hex(asBytes("at rest " + md5Hex(salt)))));
    EXPECT_FALSE(fs::exists(vogSalt.localPath()));
    EXPECT_TRUE(DigestTrust::digestsAreOfTheBytes(*target));

    // A job with the local copy.
    test::writeFile(vogSalt.localPath(), salt);
    VOG_ASSERT_OK(provisioner.storeEncryptionPassword(kCommitterPassword));
    test::writeFile(scratch.path() / c.bucket / "f.txt", bytesFromString("first"));
    test::Provisioner::FolderSpec spec;
    spec.localPath = (scratch.path() / c.bucket).string();
    VOG_ASSERT_OK(provisioner.createFolder(spec, kCommitterPassword));
    RecordingOwner owner;
    owner.agreeToRetries = true;
    auto first = runBackupJob(*target, owner);
    ASSERT_TRUE(first.has_value()) << first.error().description();
    EXPECT_EQ(owner.succeeded.size(), 1u);

    // A job without it: the head the first job left decrypts under the bytes.
    forgetWhatTheServerShowed();
    fs::remove(vogSalt.localPath());
    test::writeFile(scratch.path() / c.bucket / "g.txt", bytesFromString("second"));
    auto second = runBackupJob(*target, owner);
    ASSERT_TRUE(second.has_value()) << second.error().description();
    EXPECT_EQ(owner.succeeded.size(), 1u);
    EXPECT_EQ(test::readBytes(vogSalt.localPath()), salt);
    // The salt, read again right after the job's head write, came twice
    // under the same ETag that is not its MD5: noted again; the next answer
    // whose ETag is the MD5 of its bytes (the reflog entry written after the
    // head, or this write) lapses the note.
    ASSERT_TRUE(
        remoteFS.writeData(bytesFromString("after"), fmt::format("/{}/after", c.bucket), nullptr, nullptr).has_value());
    EXPECT_TRUE(DigestTrust::digestsAreOfTheBytes(*target));
  }
}

// The set-up (the tests' and the demo's) reads a salt that arrived damaged
// again, as a job does, instead of failing on the first damaged answer.
TEST_F(CommitterS3FaultProxyTest, TheSetUpReadsASaltThatArrivedDamagedAgain) {
  ASSERT_NO_FATAL_FAILURE(useBucket("setupreread"));
  const test::Provisioner provisioner(*target, test::kComputerUUID);
  auto made = provisioner.ensureSalt();
  ASSERT_TRUE(made.has_value()) << made.error().description();
  fs::remove(VogSalt(*target, test::kComputerUUID).localPath());

  proxy->setRules({{{"method", "GET"}, {"path", "/salt$"}, {"fault", "flip_byte"}, {"times", 1}}});
  auto again = provisioner.ensureSalt();
  ASSERT_TRUE(again.has_value()) << again.error().description();
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(proxy->faultsServed()["flip_byte"], 1);
}

// A server that refuses the create-only write of the salt (as S3 did before
// it took "If-None-Match", and as several compatible servers still do, with
// 501 or 400) gets its salt by a plain write, backs up, and gets a deleted
// salt back; where the plain write is refused too, setting up says why.
TEST_F(CommitterS3FaultProxyTest, AServerThatRefusesCreateOnlyWritesGetsASaltAndBacksUp) {
  auto setRules = [&](const nlohmann::json& rules) { proxy->setRules(rules); };
  auto refuseConditionalSaltWrites = [&](const std::string& fault, std::optional<std::string> plainFault) {
    nlohmann::json rules = nlohmann::json::array();
    rules.push_back(
        {{"method", "PUT"}, {"path", "/salt$"}, {"with_header", "If-None-Match"}, {"fault", fault}, {"times", 1000}});
    if (plainFault) {
      rules.push_back({{"method", "PUT"},
                       {"path", "/salt$"},
                       {"without_header", "If-None-Match"},
                       {"fault", *plainFault},
                       {"times", 1000}});
    }
    setRules(rules);
  };

  for (const char* refusal : {"not_implemented", "bad_request"}) {
    SCOPED_TRACE(refusal);
    fs::remove_all(library.cache());
    const std::string bucketName = fmt::format("nocondition-{}", std::string(refusal).substr(0, 3));
    ASSERT_NO_FATAL_FAILURE(useBucket(bucketName));
    const Target direct = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto->port(), bucketName));
    const std::string saltPath = fmt::format("/{}/{}/salt", bucketName, test::kComputerUUID);
    auto storedSalt = [&] { return (*direct.s3())->dataAtPath(saltPath, nullptr); };
    refuseConditionalSaltWrites(refusal, std::nullopt);

    const test::Provisioner provisioner(*target, test::kComputerUUID);
    auto salt = provisioner.ensureSalt();
    ASSERT_TRUE(salt.has_value()) << salt.error().description();
    EXPECT_EQ(storedSalt().value_or(Bytes{}), *salt);
    VOG_ASSERT_OK(provisioner.storeEncryptionPassword(kCommitterPassword));
    test::writeFile(scratch.path() / refusal / "f.txt", bytesFromString(refusal));
    test::Provisioner::FolderSpec spec;
    spec.localPath = (scratch.path() / refusal).string();
    VOG_ASSERT_OK(provisioner.createFolder(spec, kCommitterPassword));

    RecordingOwner owner;
    auto run = [&] { return runBackupJob(*target, owner); };
    auto first = run();
    ASSERT_TRUE(first.has_value()) << first.error().description();
    EXPECT_EQ(owner.succeeded.size(), 1u);

    // A salt deleted at the destination goes back from the local copy,
    // which decrypts the head the first job left.
    VOG_ASSERT_OK((*direct.s3())->deletePath(saltPath, nullptr));
    test::writeFile(scratch.path() / refusal / "g.txt", bytesFromString("more"));
    auto second = run();
    ASSERT_TRUE(second.has_value()) << second.error().description();
    EXPECT_EQ(owner.succeeded.size(), 1u);
    EXPECT_EQ(storedSalt().value_or(Bytes{}), *salt);
  }

  // The plain write is refused as well: the set-up fails and says why.
  fs::remove_all(library.cache());
  ASSERT_NO_FATAL_FAILURE(useBucket("nocondition-denied"));
  refuseConditionalSaltWrites("not_implemented", "forbidden");
  auto refused = test::Provisioner(*target, test::kComputerUUID).ensureSalt();
  ASSERT_FALSE(refused.has_value());
  const std::string text = refused.error().description();
  EXPECT_NE(text.find(fmt::format("could not put the salt for computer {} at the destination: the destination does "
                                  "not take create-only writes of /nocondition-denied/{}/salt",
                                  test::kComputerUUID, test::kComputerUUID)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("A header you provided implies functionality that is not implemented"), std::string::npos)
      << text;
  EXPECT_NE(text.find("and a plain write failed: "), std::string::npos) << text;
  EXPECT_NE(text.find("Access Denied"), std::string::npos) << text;
}

// Waits (at most the peers' time-out) until `done` holds; whether it did.
bool waitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + test::kPeerTimeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A set-up's salt and a folder of one file at `dir` (into `salt` and `folderUUID`).
void setUpWithAFolder(const test::Provisioner& setUp, const fs::path& dir, Bytes& salt, std::string& folderUUID) {
  auto ensured = setUp.ensureSalt();
  ASSERT_TRUE(ensured.has_value()) << ensured.error().description();
  salt = *ensured;
  test::writeFile(dir / "f.txt", bytesFromString("A's file"));
  test::Provisioner::FolderSpec spec;
  spec.localPath = dir.string();
  auto folder = setUp.createFolder(spec, kCommitterPassword);
  ASSERT_TRUE(folder.has_value()) << folder.error().description();
  folderUUID = *folder->bucketUUID();
}

// A set-up looking for its salt on a thread of its own, while its front
// holds its write of the salt until the file `release` is there. release()
// lets the write through and waits for the set-up, and so does the end of
// the test, however it ends.
class HeldSetUp {
 public:
  HeldSetUp(const test::Provisioner& setUp, fs::path release)
      : release_(std::move(release)), thread_([this, &setUp] { salt_ = setUp.ensureSalt(); }) {}
  HeldSetUp(const HeldSetUp&) = delete;
  HeldSetUp& operator=(const HeldSetUp&) = delete;
  ~HeldSetUp() { release(); }

  void release() {
    test::writeFile(release_, bytesFromString(""));
    if (thread_.joinable()) thread_.join();
  }
  // What the set-up answered; nothing before release().
  const std::optional<Result<Bytes>>& salt() const { return salt_; }

 private:
  fs::path release_;
  std::optional<Result<Bytes>> salt_;
  std::thread thread_;
};

// A server that takes the create-only write of the salt but does not honour
// it lets two set-ups of one computer both write theirs. Here the second
// looked for a salt before the first wrote one, and writes its own after
// the first set-up's backup: it reads back its own salt, but the first
// one's head does not decrypt under it. It fails saying so and takes its
// salt away again, and the first one's next backup puts its own back: its
// backups decrypt under the salt at the destination.
TEST_F(CommitterS3FaultProxyTest, TwoSetUpsRacingOnAServerThatIgnoresTheCreateOnlyConditionLeaveOneSalt) {
  // Each set-up reaches the server through a proxy of its own that drops
  // the condition; the second one's holds its write of the salt.
  FaultProxy& first = *proxy;
  FaultProxy second(moto->port());
  ASSERT_TRUE(second.started()) << second.startError();
  const fs::path release = scratch.path() / "release";
  first.setRules({{{"method", "PUT"}, {"path", "/salt$"}, {"fault", "ignore_if_none_match"}, {"times", 1000}}});
  second.setRules({{{"method", "PUT"},
                    {"path", "/salt$"},
                    {"fault", "ignore_if_none_match"},
                    {"hold_until", release.string()},
                    {"times", 1000}}});
  const std::string bucket = "racingsetups";
  const Target targetA =
      test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", first.port(), bucket), test::kTargetUUID);
  const Target targetB = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", second.port(), bucket),
                                          "B0B0B0B0-1111-2222-3333-444444444444");
  const Target direct = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto->port(), bucket));
  // The secrets first: a test that runs first in its program finds none stored.
  for (const Target* target : {&targetA, &targetB, &direct}) ASSERT_TRUE(target->setSecret("secret", {}).has_value());
  VOG_ASSERT_OK((*direct.s3())->createS3Bucket(bucket, std::nullopt, nullptr));
  const std::string saltPath = fmt::format("/{}/{}/salt", bucket, test::kComputerUUID);
  const test::Provisioner setUpA(targetA, test::kComputerUUID);
  const test::Provisioner setUpB(targetB, test::kComputerUUID);
  VOG_ASSERT_OK(setUpA.storeEncryptionPassword(kCommitterPassword));
  VOG_ASSERT_OK(setUpB.storeEncryptionPassword(kCommitterPassword));

  // B finds no salt and no head, and its write waits at the proxy.
  HeldSetUp heldB(setUpB, release);
  ASSERT_TRUE(waitUntil([&] { return second.requestsMatching("GET", "[?&]prefix=") > 0; }));

  // A sets up and backs up meanwhile.
  Bytes saltA;
  std::string folderA;
  ASSERT_NO_FATAL_FAILURE(setUpWithAFolder(setUpA, scratch.path() / "A", saltA, folderA));
  RecordingOwner owner;
  auto backup = runBackupJob(targetA, owner);
  ASSERT_TRUE(backup.has_value()) << backup.error().description();
  heldB.release();

  // B's write replaced A's salt; B says so and takes its salt away.
  const std::optional<Result<Bytes>>& saltB = heldB.salt();
  ASSERT_TRUE(saltB.has_value());
  ASSERT_FALSE(saltB->has_value()) << "both set-ups succeeded";
  EXPECT_EQ(saltB->error().description(),
            fmt::format("the salt for computer {} was put at the destination (the server took the create-only "
                        "write but may not honour it), and the head of folder {} does not decrypt under it: another "
                        "set-up of this computer wrote its own salt at the same time, and that folder's backups "
                        "cannot be restored with the salt now there; set this computer up at that destination from "
                        "one place only. The salt written here decrypts no head there and was removed again, so "
                        "that the set-up that made those backups puts its own back at its next backup",
                        test::kComputerUUID, folderA));
  EXPECT_FALSE(fs::exists(VogSalt(targetB, test::kComputerUUID).localPath()));
  auto stored = (*direct.s3())->dataAtPath(saltPath, nullptr);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().code(), ErrorCode::NotFound);

  // A's next backup puts A's salt back and reads its own backup under it.
  test::writeFile(scratch.path() / "A" / "g.txt", bytesFromString("more"));
  auto next = runBackupJob(targetA, owner);
  ASSERT_TRUE(next.has_value()) << next.error().description();
  EXPECT_EQ(owner.succeeded.size(), 1u);
  EXPECT_EQ((*direct.s3())->dataAtPath(saltPath, nullptr), Result<Bytes>(saltA));
}

// One answer whose ETag is not the MD5 of the salt (the local copy's bytes)
// proves nothing of the server: its digest may have been damaged on the
// way. So nothing is noted, and a note an earlier version made on such an
// answer lapses at the first answer whose ETag is the MD5. Either way a
// salt that then arrives damaged alike on every read, for a computer
// without a head and without a local copy, is refused and nothing is kept.
TEST_F(CommitterS3FaultProxyTest, OneOddAnswerNotesNothingAndANoteLapsesSoThatADamagedSaltIsRefused) {
  RepeatingDelegate delegate;
  struct Case {
    const char* name;
    const char* bucket;
    bool noteOfAnEarlierVersion;
  };
  for (const Case& c : {Case{"one answer whose ETag is not the MD5", "oddanswer", false},
                        Case{"a note an earlier version made", "earliernote", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(library.cache());
    DigestTrust::forgetForTesting();
    proxy->setRules(nlohmann::json::array());
    ASSERT_NO_FATAL_FAILURE(useBucket(c.bucket));
    auto made = test::Provisioner(*target, test::kComputerUUID).ensureSalt();
    ASSERT_TRUE(made.has_value()) << made.error().description();
    const Bytes salt = *made;
    VogSalt vogSalt(*target, test::kComputerUUID);
    if (c.noteOfAnEarlierVersion) {
      test::writeFile(DigestTrust::notePath(*target), bytesFromString(target->endpoint().absoluteString()));
      ASSERT_FALSE(DigestTrust::digestsAreOfTheBytes(*target));
    } else {
      proxy->setRules({{{"method", "GET"}, {"path", "/salt$"}, {"fault", "etag_not_md5"}, {"times", 1}}});
    }
    auto read = vogSalt.saltWithTargetConnectionDelegate(&delegate);
    ASSERT_TRUE(read.has_value()) << read.error().description();
    EXPECT_EQ(*read, salt);
    EXPECT_EQ(proxy->faultsServed()["etag_not_md5"], c.noteOfAnEarlierVersion ? 0 : 1);
    EXPECT_TRUE(DigestTrust::digestsAreOfTheBytes(*target));
    EXPECT_FALSE(fs::exists(DigestTrust::notePath(*target)));

    fs::remove(vogSalt.localPath());
    proxy->setRules({{{"method", "GET"}, {"path", "/salt$"}, {"fault", "flip_byte"}, {"times", 1000}}});
    auto damaged = vogSalt.saltWithTargetConnectionDelegate(&delegate);
    ASSERT_FALSE(damaged.has_value()) << "a damaged salt was taken";
    EXPECT_EQ(damaged.error().code(), ErrorCode::DigestMismatch) << damaged.error().description();
    EXPECT_EQ(damaged.error().description(), etagIsNoMD5Text(md5Hex(salt)));
    EXPECT_FALSE(fs::exists(vogSalt.localPath()));
  }
  proxy->setRules(nlohmann::json::array());
}

// Two set-ups of one computer at one destination, each through a front of
// its own that drops If-None-Match, as a server that takes the create-only
// write without honouring it.
struct RacingSetUps {
  explicit RacingSetUps(FaultProxy& first, int motoPort, const std::string& bucket) : first(first), second(motoPort) {
    targetA.emplace(
        test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", first.port(), bucket), test::kTargetUUID));
    targetB.emplace(test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", second.port(), bucket),
                                     "B0B0B0B0-1111-2222-3333-444444444444"));
    direct.emplace(test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", motoPort, bucket)));
    saltPath = fmt::format("/{}/{}/salt", bucket, test::kComputerUUID);
  }
  // Sets the secrets, makes the bucket and stores the password; the fronts'
  // rules: A's write of the salt goes plainly, B's waits for `release`.
  void setUp(const fs::path& releaseFile, nlohmann::json moreRulesOfB = nlohmann::json::array()) {
    release = releaseFile;
    for (const Target* target : {&*targetA, &*targetB, &*direct}) VOG_ASSERT_OK(target->setSecret("secret", {}));
    VOG_ASSERT_OK(
        (*direct->s3())->createS3Bucket(saltPath.substr(1, saltPath.find('/', 1) - 1), std::nullopt, nullptr));
    VOG_ASSERT_OK(test::Provisioner(*targetA, test::kComputerUUID).storeEncryptionPassword(kCommitterPassword));
    first.setRules({{{"method", "PUT"}, {"path", "/salt$"}, {"fault", "ignore_if_none_match"}, {"times", 1000}}});
    moreRulesOfB.push_back({{"method", "PUT"},
                            {"path", "/salt$"},
                            {"fault", "ignore_if_none_match"},
                            {"hold_until", release.string()},
                            {"times", 1000}});
    second.setRules(moreRulesOfB);
  }
  // Whether B's write of the salt waits at its front.
  bool waitForBsWriteHeld() const {
    return waitUntil([&] { return fs::exists(release.string() + ".waiting"); });
  }
  Result<Bytes> storedSalt() const { return (*direct->s3())->dataAtPath(saltPath, nullptr); }

  FaultProxy& first;
  FaultProxy second;
  std::optional<Target> targetA;
  std::optional<Target> targetB;
  std::optional<Target> direct;
  std::string saltPath;
  fs::path release;
};

// Set-up B found no salt and no head; its write of the salt is held while
// set-up A writes its own and starts its first backup, and lands (the
// server ignores the condition) while that backup reads its files. Before
// its first head moves, A's job reads the salt again: it is B's, so no
// head moves and the folder fails naming both salts and the race; A's
// local copy stays. Once B has backed up, A's next job finds B's salt
// decrypting every head there and A's copy none: the copy gives way, and is
// kept beside under its own name.
TEST_F(CommitterS3FaultProxyTest, ASaltWrittenByAnotherSetUpDuringAFirstBackupKeepsItsHeadBack) {
  RacingSetUps race(*proxy, moto->port(), "setupduringbackup");
  ASSERT_TRUE(race.second.started()) << race.second.startError();
  ASSERT_NO_FATAL_FAILURE(race.setUp(scratch.path() / "release"));
  const test::Provisioner setUpA(*race.targetA, test::kComputerUUID);
  const test::Provisioner setUpB(*race.targetB, test::kComputerUUID);

  HeldSetUp heldB(setUpB, race.release);
  ASSERT_TRUE(race.waitForBsWriteHeld());

  Bytes saltA;
  std::string folderA;
  ASSERT_NO_FATAL_FAILURE(setUpWithAFolder(setUpA, scratch.path() / "A", saltA, folderA));

  RecordingOwner owner;
  BackupParamSet bps(0, *race.targetA, test::kComputerUUID, false, false);
  Committer committer(bps, owner);
  RepoClock repoClock;
  repoClock.sleep = [](std::chrono::milliseconds) {};
  committer.setRepoClockForTesting(repoClock);
  committer.setSupportsGlacierForTesting(false);
  // B's write lands while A's backup reads its file.
  std::once_flag landed;
  committer.setAfterReadForTesting([&](const std::string&) { std::call_once(landed, [&] { heldB.release(); }); });
  auto backup = committer.commit();
  heldB.release();
  const std::optional<Result<Bytes>>& saltB = heldB.salt();
  ASSERT_TRUE(saltB.has_value());
  ASSERT_TRUE(saltB->has_value()) << saltB->error().description();
  ASSERT_NE(**saltB, saltA);
  EXPECT_EQ(race.storedSalt(), Result<Bytes>(**saltB));

  ASSERT_FALSE(backup.has_value()) << "a backup was told as stored under a salt the destination no longer holds";
  EXPECT_TRUE(owner.succeeded.empty());
  ASSERT_EQ(owner.failed.size(), 1u);
  EXPECT_EQ(owner.failed[0].first, folderA);
  EXPECT_EQ(
      owner.failed[0].second.description(),
      fmt::format("the salt at the destination for computer {} is now {}, not {}, the salt this backup was "
                  "made under (it read so again after 5 s): another set-up of this computer wrote its own salt at "
                  "the same time, and this backup could not be restored with the salt now there; no head was moved; "
                  "set this computer up at that destination from one place only",
                  test::kComputerUUID, StringExtra::hexStringWithData(**saltB), StringExtra::hexStringWithData(saltA)));
  const std::string head =
      fmt::format("/setupduringbackup/{}/bucketdata/{}/refs/heads/master", test::kComputerUUID, folderA);
  auto noHead = (*race.direct->s3())->dataAtPath(head, nullptr);
  ASSERT_FALSE(noHead.has_value());
  EXPECT_EQ(noHead.error().code(), ErrorCode::NotFound);
  VogSalt vogSaltA(*race.targetA, test::kComputerUUID);
  EXPECT_EQ(test::readBytes(vogSaltA.localPath()), saltA);

  // B backs up (the computer's one folder); then A's copy decrypts no head there.
  auto backupB = runBackupJob(*race.targetB, owner);
  ASSERT_TRUE(backupB.has_value()) << backupB.error().description();
  auto next = runBackupJob(*race.targetA, owner);
  ASSERT_TRUE(next.has_value()) << next.error().description();
  EXPECT_EQ(owner.succeeded.size(), 1u);
  EXPECT_EQ(test::readBytes(vogSaltA.localPath()), **saltB);
  EXPECT_EQ(test::readBytes(vogSaltA.keptCopyPath(saltA)), saltA);
  EXPECT_EQ(race.storedSalt(), Result<Bytes>(**saltB));
}

// A set-up that lost the race on a server that ignores the create-only
// condition (B's write lands after set-up A's first backup) and left its
// salt at the destination: killed between its write and its removal, or
// told a stale answer when it read its salt back. A listing of heads that
// leaves A's head out does not hide it either: B finds it by the folder
// list, and takes its salt away. Run again, B refuses a salt under which
// no head decrypts instead of taking it; A's next job, which reads every
// head of the folder list, finds none decrypting under that salt and all
// under its own, puts its own back (keeping the other), and backs up; B
// then takes A's salt.
TEST_F(CommitterS3FaultProxyTest, ASaltALosingSetUpLeftGivesWayToTheOneTheHeadsDecryptUnder) {
  struct Case {
    const char* name;
    const char* bucket;
    const char* loss;
  };
  for (const Case& c : {Case{"killed between its write and its removal", "loserkilled", "killed"},
                        Case{"its listing of heads leaves the other's out", "loserlisting", "listing"},
                        Case{"its salt read back stale", "loserstale", "stale"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(library.cache());
    const std::string loss = c.loss;
    RacingSetUps race(*proxy, moto->port(), c.bucket);
    ASSERT_TRUE(race.second.started()) << race.second.startError();
    nlohmann::json rulesOfB = nlohmann::json::array();
    if (loss == "listing") {
      rulesOfB.push_back({{"method", "GET"},
                          {"path", "prefix=[^&]*bucketdata"},
                          {"fault", "omit_keys"},
                          {"keys", "refs/heads/master$"},
                          {"times", 1000}});
    } else if (loss == "stale") {
      rulesOfB.push_back({{"method", "GET"}, {"path", "/salt$"}, {"fault", "stale"}, {"times", 1000}});
    }
    ASSERT_NO_FATAL_FAILURE(race.setUp(scratch.path() / (loss + "-release"), rulesOfB));
    const test::Provisioner setUpA(*race.targetA, test::kComputerUUID);
    const test::Provisioner setUpB(*race.targetB, test::kComputerUUID);

    // B looks, finds nothing, and its write waits at its front.
    pid_t child = -1;
    std::optional<Result<Bytes>> saltB;
    std::thread racing;
    if (loss == "killed") {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        (void)setUpB.ensureSalt();
        ::_exit(0);
      }
    } else {
      racing = std::thread([&] { saltB = setUpB.ensureSalt(); });
    }
    struct Ender {
      pid_t child;
      std::thread& racing;
      fs::path release;
      void now() {
        test::writeFile(release, bytesFromString(""));
        if (racing.joinable()) racing.join();
        if (child > 0) {
          ::kill(child, SIGKILL);
          ::waitpid(child, nullptr, 0);
          child = -1;
        }
      }
      ~Ender() { now(); }
    } ender{child, racing, race.release};
    ASSERT_TRUE(race.waitForBsWriteHeld());

    // A sets up and backs up meanwhile.
    auto saltA = setUpA.ensureSalt();
    ASSERT_TRUE(saltA.has_value()) << saltA.error().description();
    test::writeFile(scratch.path() / c.bucket / "f.txt", bytesFromString("A's file"));
    test::Provisioner::FolderSpec spec;
    spec.localPath = (scratch.path() / c.bucket).string();
    auto folder = setUpA.createFolder(spec, kCommitterPassword);
    ASSERT_TRUE(folder.has_value()) << folder.error().description();
    RecordingOwner owner;
    auto backup = runBackupJob(*race.targetA, owner);
    ASSERT_TRUE(backup.has_value()) << backup.error().description();

    // B's write lands.
    if (loss == "killed") {
      ::kill(child, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the set-up ended before the kill";
      ender.child = -1;
    }
    ender.now();
    ASSERT_TRUE(waitUntil([&] { return race.second.requestsMatching("PUT", "/salt$") > 0; }));
    auto stored = race.storedSalt();
    if (loss == "listing") {
      ASSERT_TRUE(saltB.has_value());
      ASSERT_FALSE(saltB->has_value()) << "both set-ups succeeded";
      EXPECT_EQ(saltB->error().description(),
                fmt::format("the salt for computer {} was put at the destination (the server took the create-only "
                            "write but may not honour it), and the head of folder {} does not decrypt under it: "
                            "another set-up of this computer wrote its own salt at the same time, and that folder's "
                            "backups cannot be restored with the salt now there; set this computer up at that "
                            "destination from one place only. The salt written here decrypts no head there and was "
                            "removed again, so that the set-up that made those backups puts its own back at its next "
                            "backup",
                            test::kComputerUUID, *folder->bucketUUID()));
      ASSERT_FALSE(stored.has_value());
      EXPECT_EQ(stored.error().code(), ErrorCode::NotFound);
    } else {
      if (loss == "stale") {
        ASSERT_TRUE(saltB.has_value());
        ASSERT_FALSE(saltB->has_value()) << "a salt that was never read back was taken";
      }
      ASSERT_TRUE(stored.has_value()) << stored.error().description();
      ASSERT_NE(*stored, *saltA);
      EXPECT_FALSE(fs::exists(VogSalt(*race.targetB, test::kComputerUUID).localPath()));

      // B run again (its front no longer in the way) does not take it.
      race.second.setRules(nlohmann::json::array());
      auto again = setUpB.ensureSalt();
      ASSERT_FALSE(again.has_value()) << "the stray salt was taken";
      EXPECT_EQ(again.error().description(),
                fmt::format("the salt at the destination for computer {} ({}) decrypts none of the heads of its "
                            "folders there (that of folder {} among them): another set-up of this computer wrote its "
                            "own salt at the same time and left it there, and those backups cannot be restored with "
                            "it; not taking it (the set-up that made them puts its own salt back at its next backup); "
                            "set this computer up at that destination from one place only",
                            test::kComputerUUID, StringExtra::hexStringWithData(*stored), *folder->bucketUUID()));
      EXPECT_FALSE(fs::exists(VogSalt(*race.targetB, test::kComputerUUID).localPath()));
    }

    // A's next job puts A's salt back and backs up under it.
    race.second.setRules(nlohmann::json::array());
    test::writeFile(scratch.path() / c.bucket / "g.txt", bytesFromString("more"));
    auto next = runBackupJob(*race.targetA, owner);
    ASSERT_TRUE(next.has_value()) << next.error().description();
    EXPECT_EQ(owner.succeeded.size(), 1u);
    EXPECT_EQ(race.storedSalt(), Result<Bytes>(*saltA));
    VogSalt vogSaltA(*race.targetA, test::kComputerUUID);
    if (stored) {
      EXPECT_EQ(test::readBytes(vogSaltA.keptCopyPath(*stored)), *stored);
    }
    // And B now takes the salt the backups were made under.
    auto taken = setUpB.ensureSalt();
    ASSERT_TRUE(taken.has_value()) << taken.error().description();
    EXPECT_EQ(*taken, *saltA);
  }
  proxy->setRules(nlohmann::json::array());
}

// ---- History kept: no history cut on what one job saw ----------------------

// A folder backed up three times (c3 alone holds only3.bin), then job 4
// meets one fault of the table; a clean job and a cleanup (or enforce) job
// follow. Absence or damage seen within one job cuts no history and locks
// nothing out: job 4 goes on from the head by name (c3, or the lost commit
// the head names), reads every file where it cannot read that commit, and
// says so as the folder's warning; a listing that leaves the pack out once
// is listed again. After every job the independent reader restores every
// commit ever made, each by itself, and only3.bin with c3 after the cleanup.
TEST_P(HistoryFaultTest, NoHistoryIsCutOnWhatOneJobSaw) {
  const HistoryRow& row = GetParam();
  static int runs = 0;
  ASSERT_NO_FATAL_FAILURE(threeBackups(fmt::format("history-{}", ++runs), bytesFromString("one")));
  const std::vector<std::string> three = {commits[2], commits[1], commits[0]};

  // Job 4: only3.bin is gone from the folder.
  fs::remove(source / "only3.bin");
  test::writeFile(source / "four.txt", bytesFromString("four"));
  if (row.fault == Fault::TreesIndexAndPackNotFound || row.fault == Fault::TreesIndexNotFoundPackDamaged) {
    fs::remove_all(library.cache() / target->targetUUID() / test::kComputerUUID / "packsets" /
                   (*folder->bucketUUID() + "-trees"));
  }
  const std::string lostHead(40, 'b');
  if (row.fault == Fault::HeadNamesALostCommit) writeHeadAtRest(lostHead + "Y");
  proxy->setRules(faultRules(row.fault));
  auto job4 = run("commit");
  const auto served = proxy->faultsServed();
  proxy->setRules(nlohmann::json::array());
  if (row.fault != Fault::HeadNamesALostCommit) {
    EXPECT_FALSE(served.empty());
  }
  // Whatever job 4 could not read, it backs up, going on from the head by
  // name (c3); a head that names a commit nothing else names is a damaged
  // head, and job 4 goes on from the newest head named elsewhere (c3).
  ASSERT_TRUE(job4.has_value()) << job4.error().description()
                                << (owner.failed.empty() ? "" : ": " + owner.failed[0].second.description());
  ASSERT_EQ(owner.succeeded.size(), 1u);
  snapshot();
  const std::string named = commits[2];
  auto unreadableBase = [&](const std::string& warning, const std::string& base) {
    return warning.starts_with(
        fmt::format("the backup of folder Docs ({}) that this one went on from (commit {}) "
                    "could not be read at the destination",
                    source.string(), base));
  };
  auto damagedName = [&](const std::string& warning, const std::string& from) {
    return warning.starts_with(fmt::format(
               "the head of folder Docs ({}) names commit {}, which the destination does not hold and which "
               "neither this computer's record nor the folder's reflog names; this backup went on from the backup of "
               "the folder this computer made last, which the destination took, commit {}, and the head names this "
               "backup now",
               source.string(), lostHead, from)) &&
           warning.find(fmt::format("commit {}", lostHead)) != std::string::npos;
  };
  switch (row.fault) {
    case Fault::ListingLeavesTreesPackOutOnce: EXPECT_TRUE(owner.warnings.empty()); break;
    case Fault::HeadNamesALostCommit:
      ASSERT_EQ(owner.warnings.size(), 1u);
      EXPECT_TRUE(damagedName(owner.warnings[0].second, commits[2])) << owner.warnings[0].second;
      break;
    case Fault::ReflogWriteRefusedThenHeadLost:
      ASSERT_EQ(owner.warnings.size(), 1u);
      EXPECT_TRUE(owner.warnings[0].second.starts_with(
          fmt::format("the head of folder Docs ({}) was moved to commit {}, but the move could not be recorded in the "
                      "folder's reflog at the destination (",
                      source.string(), commits[3])))
          << owner.warnings[0].second;
      break;
    default:
      ASSERT_EQ(owner.warnings.size(), 1u);
      EXPECT_TRUE(unreadableBase(owner.warnings[0].second, named)) << owner.warnings[0].second;
      break;
  }
  const std::vector<std::string> fourth = chain();
  ASSERT_GE(fourth.size(), 2u);
  EXPECT_EQ(fourth[0], commits[3]);
  EXPECT_EQ(fourth[1], named);
  EXPECT_EQ(fourth, (std::vector<std::string>{commits[3], commits[2], commits[1], commits[0]}));
  expectEveryCommitWhole("after the faulty job");

  if (row.fault == Fault::ReflogWriteRefusedThenHeadLost) {
    // Then the head names a commit nothing else names: the next backup goes
    // on at once from c4, this computer's own, and the chain stays whole.
    writeHeadAtRest(lostHead + "Y");
    test::writeFile(source / "five.txt", bytesFromString("five"));
    ASSERT_NO_FATAL_FAILURE(backUp());
    ASSERT_EQ(owner.warnings.size(), 1u);
    EXPECT_TRUE(damagedName(owner.warnings[0].second, commits[3])) << owner.warnings[0].second;
  }
  // A clean job says nothing more.
  test::writeFile(source / "six.txt", bytesFromString("six"));
  ASSERT_NO_FATAL_FAILURE(backUp());
  EXPECT_TRUE(owner.warnings.empty());
  std::vector<std::string> expected(commits.rbegin(), commits.rend());
  EXPECT_EQ(chain(), expected);
  expectEveryCommitWhole("after a clean job");

  auto maintenance = run(row.enforce ? "enforce" : "cleanup");
  ASSERT_TRUE(maintenance.has_value()) << maintenance.error().description();
  expectEveryCommitWhole(row.enforce ? "after the enforce job" : "after the cleanup job");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HistoryFaultTest,
    ::testing::Values(
        HistoryRow{"ListingLeavesTheTreesPackOutOnce", HistoryRow::Fault::ListingLeavesTreesPackOutOnce, false},
        HistoryRow{"ListingLeavesTheTreesPackOutEveryTime", HistoryRow::Fault::ListingLeavesTreesPackOut, false},
        HistoryRow{"ListingLeavesTheTreesPackOutEveryTimeThenEnforce", HistoryRow::Fault::ListingLeavesTreesPackOut,
                   true},
        HistoryRow{"TreesCacheGoneIndexAndPackNotFound", HistoryRow::Fault::TreesIndexAndPackNotFound, false},
        HistoryRow{"TreesCacheGoneIndexNotFoundPackDamaged", HistoryRow::Fault::TreesIndexNotFoundPackDamaged, false},
        HistoryRow{"HeadNamesALostCommitForADay", HistoryRow::Fault::HeadNamesALostCommit, false},
        HistoryRow{"ReflogEntryRefusedThenHeadLostForADay", HistoryRow::Fault::ReflogWriteRefusedThenHeadLost, false}),
    [](const ::testing::TestParamInfo<HistoryRow>& info) { return std::string(info.param.name); });

// A destination of its own for one case of a test: a bucket on moto or
// ---- A head that reads as absent in one job -------------------------------

class AbsentHeadTest : public HistoryFaultTest {
 protected:
  // A maintenance job of this kind in which the head answers 404 and the
  // reflog's listing leaves its entries out.
  void maintenanceSeesNoHeadAndNoReflog(const std::string& kind);
};

// A head answered 404 to the backup's reads of it, the head there all along
// (a replica that lags, a 404 on the way). A chain begun anew would be
// written over it and cut the folder's history off: the backup goes on from
// the newest head known by name, this computer's own last one, and says so
// with a warning.
TEST_F(AbsentHeadTest, AHeadAnswered404InOneBackupStartsNoNewChain) {
  ASSERT_NO_FATAL_FAILURE(threeBackups("absenthead-backup", test::noiseBytes(200'000, 1, 66)));
  const std::vector<std::string> three = {commits[2], commits[1], commits[0]};
  test::writeFile(source / "four.txt", bytesFromString("four"));
  // The job's first four reads of the head: the estimate's and the
  // backup's, each asked twice where the first answer is a 404.
  proxy->setRules({{{"method", "GET"}, {"path", "/refs/heads/master$"}, {"fault", "not_found"}, {"times", 4}}});
  const auto headMoves = owner.headChanges.size();
  auto job = run("commit");
  EXPECT_EQ(proxy->faultsServed()["not_found"], 4);
  proxy->setRules(nlohmann::json::array());
  ASSERT_TRUE(job.has_value()) << job.error().description();
  EXPECT_EQ(owner.headChanges.size(), headMoves + 1);
  ASSERT_NO_FATAL_FAILURE(snapshot());
  const std::vector<std::string> after = chain();
  ASSERT_EQ(after.size(), 4u) << "a chain begun anew: " << ::testing::PrintToString(after);
  EXPECT_EQ(std::vector<std::string>(after.begin() + 1, after.end()), three);
  ASSERT_EQ(owner.warnings.size(), 1u);
  EXPECT_EQ(owner.warnings[0].second,
            fmt::format("the head of folder Docs ({}) was not found at the destination; this backup went on from the "
                        "backup of the folder this computer made last, which the destination took, commit {}, and the "
                        "head names this backup now",
                        source.string(), commits[2]));

  test::writeFile(source / "five.txt", bytesFromString("five"));
  ASSERT_NO_FATAL_FAILURE(backUp());
  EXPECT_EQ(chain().size(), 5u);
  expectEveryCommitWhole("after the clean job");
}

// A cleanup or enforce job in which the head answers 404 and the reflog's
// listing leaves its entries out, two odd answers in one job: what the
// folder's commits reach is no less needed for it, and nothing of it is
// deleted.
void AbsentHeadTest::maintenanceSeesNoHeadAndNoReflog(const std::string& kind) {
  ASSERT_NO_FATAL_FAILURE(threeBackups("absenthead-" + kind, test::noiseBytes(200'000, 1, 66)));
  proxy->setRules({{{"method", "GET"}, {"path", "/refs/heads/master$"}, {"fault", "not_found"}, {"times", 100000}},
                   {{"method", "GET"},
                    {"path", "[?&]prefix=[^&]*logs"},
                    {"fault", "omit_keys"},
                    {"keys", "refs/logs/master/"},
                    {"times", 100000}}});
  auto job = run(kind);
  const auto served = proxy->faultsServed();
  proxy->setRules(nlohmann::json::array());
  EXPECT_EQ(served.count("not_found"), 1u);
  EXPECT_EQ(served.count("omit_keys"), 1u);
  EXPECT_TRUE(job.has_value()) << job.error().description();
  expectEveryCommitWhole("after the job that saw no head");
}

TEST_F(AbsentHeadTest, ACleanupThatSeesNoHeadAndNoReflogDeletesNothingHeld) {
  maintenanceSeesNoHeadAndNoReflog("cleanup");
}

TEST_F(AbsentHeadTest, AnEnforceJobThatSeesNoHeadAndNoReflogDeletesNothingHeld) {
  maintenanceSeesNoHeadAndNoReflog("enforce");
}

// s3rver behind a fault front of its own, a destination record of its own
// (caches and notes are per destination), a folder holding `files`, and the
// independent reader's verdict on what is stored.
struct FrontedDestination {
  FrontedDestination(int upstreamPort, bool s3rver, std::string bucketName, int n) : front(upstreamPort) {
    bucket = std::move(bucketName);
    upstream = upstreamPort;
    keyId = s3rver ? "S3RVER" : "AKID";
    target = test::makeTarget(fmt::format("http://{}@127.0.0.1:{}/{}", keyId, front.port(), bucket),
                              fmt::format("AAAAAAAA-BBBB-CCCC-DDDD-{:012d}", n));
  }
  // Salt, password and the bucket; then one folder per source.
  void setUp() {
    ASSERT_TRUE(front.started()) << front.startError();
    VOG_ASSERT_OK(target->setSecret(keyId == "S3RVER" ? "S3RVER" : "secret", {}));
    VOG_ASSERT_OK((*target->s3())->createS3Bucket(bucket, std::nullopt, nullptr));
    const test::Provisioner provisioner(*target, test::kComputerUUID);
    VOG_ASSERT_OK(provisioner.ensureSalt());
    VOG_ASSERT_OK(provisioner.storeEncryptionPassword(kCommitterPassword));
  }
  Bucket addFolder(const fs::path& source) {
    const test::Provisioner provisioner(*target, test::kComputerUUID);
    test::Provisioner::FolderSpec spec;
    spec.localPath = source.string();
    spec.bucketName = source.filename().string();
    auto folder = provisioner.createFolder(spec, kCommitterPassword);
    EXPECT_TRUE(folder.has_value()) << folder.error().description();
    return *folder;
  }
  // The independent reader on the folder's head; its output when it fails.
  std::optional<std::string> restoreCheckFails(const Bucket& folder, const fs::path& source) const {
    int status = -1;
    const std::string output = test::runCommand(
        fmt::format("RESTORE_CHECK_PASSWORD={} RESTORE_CHECK_S3_SECRET=S3RVER python3 {} --s3 http://127.0.0.1:{} "
                    "--s3-key-id {} --endpoint-path '/{}' --computer {} --bucket {} --source {} 2>&1",
                    test::shellQuoted(kCommitterPassword),
                    test::shellQuoted((test::supportDir() / "restore_check.py").string()), upstream, keyId, bucket,
                    test::kComputerUUID, *folder.bucketUUID(), test::shellQuoted(source.string())),
        &status);
    if (status == 0) return std::nullopt;
    return output;
  }

  FaultProxy front;
  std::string bucket;
  int upstream = 0;
  std::string keyId;
  std::optional<Target> target;
};

const test::S3rverPeer* s3rverOrSkipReason(std::string& why) {
  const test::S3rverPeer& peer = test::sharedS3rver();
  if (!peer.process) {
    why = peer.why;
    return nullptr;
  }
  return &peer;
}

// A standalone object (a 300 kB file is one chunk stored alone) whose every
// write arrives damaged fails its folder, and the damaged copy stays at the
// destination. The next honest backup reads the object list from the
// destination (a folder's first backup lists it afresh) and finds the name:
// it must not take that copy for stored. This computer's record of the
// failed write makes it written again whatever is listed; where the record
// is lost, the listing's ETag (an MD5 of what the server holds) shows that
// the copy is not the bytes. The independent reader then restores every
// file. On moto, where the server's ETags are no MD5s (listings too), and
// on s3rver.
TEST_F(CommitterS3FaultProxyTest, AnObjectLeftDamagedByEveryWriteIsWrittenAgainWhateverALaterListingShows) {
  std::string why;
  const test::S3rverPeer* s3rver = s3rverOrSkipReason(why);
  struct Case {
    const char* name;
    bool s3rver;
    bool etagsNoMD5s;
    bool recordLost;
  };
  static int runs = 0;
  for (const Case& c : {Case{"moto", false, false, false},
                        Case{"moto, this computer's record of the failed write lost", false, false, true},
                        Case{"moto whose ETags are no MD5s", false, true, false}, Case{"s3rver", true, false, false},
                        Case{"s3rver, the record lost", true, false, true}}) {
    SCOPED_TRACE(c.name);
    if (c.s3rver && s3rver == nullptr) {
      if (test::missingPeersFail()) ADD_FAILURE() << why;
      continue;
    }
    ++runs;
    DigestTrust::forgetForTesting();
    FrontedDestination d(c.s3rver ? s3rver->process->port() : moto->port(), c.s3rver,
                         fmt::format("damagedobject-{}", runs), runs);
    ASSERT_NO_FATAL_FAILURE(d.setUp());
    const fs::path source = scratch.path() / fmt::format("Docs{}", runs);
    test::writeFile(source / "large.bin", test::noiseBytes(300'000, runs, 0));
    test::writeFile(source / "small.txt", bytesFromString("small"));
    const Bucket folder = d.addFolder(source);
    const std::string objects = "/objects/[0-9a-f]{40}$";
    nlohmann::json etagsNoMD5s = nlohmann::json::array();
    if (c.etagsNoMD5s) {
      etagsNoMD5s.push_back(
          nlohmann::json{{"path", "."}, {"fault", "etag_not_md5"}, {"times", 100000}, {"in_listings", true}});
    }
    nlohmann::json rules = nlohmann::json::array();
    rules.push_back(nlohmann::json{{"method", "PUT"}, {"path", objects}, {"fault", "damage_body"}, {"times", 100000}});
    for (const auto& rule : etagsNoMD5s) rules.push_back(rule);
    d.front.setRules(rules);
    RecordingOwner owner;
    owner.agreeToRetries = true;
    auto failed = runBackupJob(*d.target, owner);
    ASSERT_FALSE(failed.has_value());
    ASSERT_EQ(owner.failed.size(), 1u);
    EXPECT_NE(owner.failed[0].second.description().find("arrived damaged"), std::string::npos)
        << owner.failed[0].second.description();
    EXPECT_EQ(d.front.requestsMatching("PUT", objects), 4);
    const std::string record = FailedWriteRecord::pathFor(*d.target, test::kComputerUUID);
    ASSERT_TRUE(fs::exists(record));
    if (c.recordLost) fs::remove(record);

    d.front.faultsServed();
    d.front.setRules(etagsNoMD5s);
    auto honest = runBackupJob(*d.target, owner);
    ASSERT_TRUE(honest.has_value()) << honest.error().description();
    EXPECT_EQ(owner.succeeded.size(), 1u);
    EXPECT_EQ(d.front.requestsMatching("PUT", objects), 1) << "the object is written again, once";
    EXPECT_FALSE(fs::exists(record));
    if (auto failure = d.restoreCheckFails(folder, source)) ADD_FAILURE() << *failure;
  }
  DigestTrust::forgetForTesting();
}

// A server that answered a write before its last bytes were on disk, then
// stopped, leaves the object cut short under a whole record (s3rver keeps
// the MD5 of what arrived, but lists the size of what is on disk). The next
// backup that lists (here a new folder's first, holding the same file)
// finds a listed size that is not that of the bytes it holds, and writes
// the object again: both folders restore.
TEST_F(CommitterS3FaultProxyTest, AnObjectCutShortAtTheServerIsWrittenAgainByTheNextBackupThatLists) {
  std::string why;
  const test::S3rverPeer* s3rver = s3rverOrSkipReason(why);
  if (s3rver == nullptr) VOG_SKIP_FOR_MISSING_PEER(why);
  static int runs = 0;
  ++runs;
  FrontedDestination d(s3rver->process->port(), true, fmt::format("cutshort-{}", runs), 100 + runs);
  ASSERT_NO_FATAL_FAILURE(d.setUp());
  const Bytes large = test::noiseBytes(300'000, 77, runs);
  const fs::path first = scratch.path() / "First", second = scratch.path() / "Second";
  test::writeFile(first / "large.bin", large);
  const Bucket firstFolder = d.addFolder(first);
  RecordingOwner owner;
  owner.agreeToRetries = true;
  VOG_ASSERT_OK(runBackupJob(*d.target, owner));
  EXPECT_FALSE(d.restoreCheckFails(firstFolder, first).has_value());

  // The object of the large file, cut short on the server's disk.
  std::optional<fs::path> object;
  for (const auto& entry : fs::recursive_directory_iterator(s3rver->store() / d.bucket)) {
    const std::string name = entry.path().string();
    if (name.find("/objects/") != std::string::npos && name.ends_with("._S3rver_object") &&
        entry.file_size() > 65'536) {
      object = entry.path();
    }
  }
  ASSERT_TRUE(object.has_value());
  const auto whole = fs::file_size(*object);
  fs::resize_file(*object, whole - 7'472);
  ASSERT_TRUE(d.restoreCheckFails(firstFolder, first).has_value()) << "the reader sees the cut";

  test::writeFile(second / "large.bin", large);
  const Bucket secondFolder = d.addFolder(second);
  d.front.faultsServed();
  VOG_ASSERT_OK(runBackupJob(*d.target, owner));
  EXPECT_EQ(owner.succeeded.size(), 2u);
  EXPECT_EQ(d.front.requestsMatching("PUT", "/objects/[0-9a-f]{40}$"), 1);
  EXPECT_EQ(fs::file_size(*object), whole);
  if (auto failure = d.restoreCheckFails(secondFolder, second)) ADD_FAILURE() << *failure;
  if (auto failure = d.restoreCheckFails(firstFolder, first)) ADD_FAILURE() << *failure;
}

// One enforce job (validation, then the budget's phase) without real waits.
Result<void> runValidationJob(const Target& target, RecordingOwner& owner) {
  BackupParamSet bps(0, target, test::kComputerUUID, false, false);
  Committer committer(bps, owner);
  RepoClock repoClock;
  repoClock.sleep = [](std::chrono::milliseconds) {};
  committer.setRepoClockForTesting(repoClock);
  committer.setClockForTesting([] { return 0.0; }, [](double) {});
  committer.setSupportsGlacierForTesting(false);
  committer.setMainApplicationRunningForTesting(false);
  committer.setTargetRegistryForTesting(nullptr);
  return committer.enforce();
}

// A pack that a failed write left damaged has no index: no reader takes
// anything from it. It stays where it is: neither the job that gave up on
// it nor a later job nor validation removes a pack on what reads of it
// show (a cache may serve one damaged copy of a whole pack to every read,
// and a whole pack may hold the only copy of its objects). The independent
// reader restores every backup beside it, and the next backup stores what
// it held again.
TEST_F(CommitterS3FaultProxyTest, APackLeftDamagedStaysAndNoJobRemovesIt) {
  ASSERT_NO_FATAL_FAILURE(useBucket("damagedpack"));
  const fs::path source = scratch.path() / "Docs";
  const std::optional<Bucket> folder = docsFolder(source);
  ASSERT_TRUE(folder.has_value());
  RecordingOwner owner;
  owner.agreeToRetries = true;
  VOG_ASSERT_OK(runBackupJob(*target, owner));
  auto restoreCheck = [&] {
    std::string output;
    return restoreCheckAtMoto(moto->port(), "damagedpack", *folder->bucketUUID(), source, &output) == 0 ? std::string()
                                                                                                        : output;
  };
  const std::string blobsPacks =
      fmt::format("/damagedpack/{}/packsets/{}-blobs/", test::kComputerUUID, *folder->bucketUUID());
  Target direct = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/damagedpack", moto->port()));
  auto packsAtTheServer = [&] {
    auto paths = (*direct.s3())->pathsWithPrefix(blobsPacks, nullptr);
    VOG_EXPECT_OK(paths);
    std::set<std::string> packs;
    for (const std::string& path : paths.value_or(std::vector<std::string>{})) {
      if (path.ends_with(".pack")) packs.insert(path);
    }
    return packs;
  };

  // Every write of the new blobs pack arrives damaged: the folder fails,
  // and what the writes left stays.
  VOG_ASSERT_OK(direct.setSecret("secret", {}));
  const std::set<std::string> before = packsAtTheServer();
  proxy->faultsServed();
  test::writeFile(source / "second.txt", bytesFromString("damaged on every write"));
  const std::string packWrites = "-blobs/[0-9a-f]{40}\\.pack$";
  proxy->setRules({{{"method", "PUT"}, {"path", packWrites}, {"fault", "damage_body"}, {"times", 100000}}});
  ASSERT_FALSE(runBackupJob(*target, owner).has_value());
  EXPECT_EQ(proxy->requestsMatching("PUT", packWrites), 4);
  std::vector<std::string> left;
  std::ranges::set_difference(packsAtTheServer(), before, std::back_inserter(left));
  ASSERT_EQ(left.size(), 1u);
  proxy->setRules(nlohmann::json::array());
  test::writeFile(source / "third.txt", bytesFromString("the next backup holds more"));
  VOG_ASSERT_OK(runBackupJob(*target, owner));
  EXPECT_EQ(restoreCheck(), "");
  EXPECT_EQ(packsAtTheServer().count(left[0]), 1u);

  // A damaged pack found without any record, read damaged on the way once,
  // then alike twice: validation removes nothing.
  const Bytes garbage = test::noiseBytes(4'000, 5, 0);
  const std::string stray = blobsPacks + std::string(40, 'd') + ".pack";
  VOG_ASSERT_OK((*direct.s3())->putData(garbage, stray, nullptr, nullptr));
  proxy->faultsServed();
  proxy->setRules({{{"method", "GET"}, {"path", std::string(40, 'd') + "\\.pack$"}, {"fault", "flip_byte"}}});
  VOG_ASSERT_OK(runValidationJob(*target, owner));
  EXPECT_EQ(proxy->faultsServed()["flip_byte"], 1);
  proxy->setRules(nlohmann::json::array());
  VOG_ASSERT_OK(runValidationJob(*target, owner));
  EXPECT_EQ(packsAtTheServer().count(stray), 1u);
  EXPECT_EQ(packsAtTheServer().count(left[0]), 1u);
  EXPECT_EQ(restoreCheck(), "");
}

// The warnings and errors the tests of what a job says look for, while a
// LogLinesSeen lives.
std::mutex gLogLinesSeenLock;
std::vector<std::string>* gLogLinesSeen = nullptr;
void seeCommitterLogLine(const std::string& line) {
  std::lock_guard guard(gLogLinesSeenLock);
  if (gLogLinesSeen != nullptr) gLogLinesSeen->push_back(line);
}
class LogLinesSeen {
 public:
  LogLinesSeen() : level_(detail::gCurrentLogLevel.load()) {
    std::lock_guard guard(gLogLinesSeenLock);
    gLogLinesSeen = &lines_;
    setLogSinkForTesting(&seeCommitterLogLine);
    detail::gCurrentLogLevel.store(LOG_LEVEL_INFO);
  }
  ~LogLinesSeen() {
    detail::gCurrentLogLevel.store(level_);
    setLogSinkForTesting(nullptr);
    std::lock_guard guard(gLogLinesSeenLock);
    gLogLinesSeen = nullptr;
  }
  LogLinesSeen(const LogLinesSeen&) = delete;
  LogLinesSeen& operator=(const LogLinesSeen&) = delete;
  // The lines seen that hold `text`.
  std::size_t count(std::string_view text) {
    std::lock_guard guard(gLogLinesSeenLock);
    return static_cast<std::size_t>(
        std::ranges::count_if(lines_, [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }

 private:
  std::int32_t level_;
  std::vector<std::string> lines_;
};

// Two set-ups of one computer back up the same folder. X's read-back of
// the head it wrote is held at its front while Y backs up a new file: Y's
// head is made on top of X's. Read back, Y's head names a commit the
// destination holds and that descends from X's: it was written by another
// set-up, and stays (before, X took it for damage and wrote its own head
// over it, leaving Y's backup out of the chain). Both jobs exit 0, X says
// that another set-up moved the head on, and the independent reader
// restores both backups of the chain.
TEST_F(CommitterS3FaultProxyTest, AHeadAnotherSetUpMadeOnTopOfTheOneJustWrittenStaysInTheChain) {
  FaultProxy& frontX = *proxy;
  FaultProxy frontY(moto->port());
  ASSERT_TRUE(frontY.started()) << frontY.startError();
  const std::string bucket = "twosetupsonefolder";
  const Target targetX =
      test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", frontX.port(), bucket), test::kTargetUUID);
  const Target targetY = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", frontY.port(), bucket),
                                          "B0B0B0B0-1111-2222-3333-444444444444");
  const Target direct = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto->port(), bucket));
  for (const Target* t : {&targetX, &targetY, &direct}) VOG_ASSERT_OK(t->setSecret("secret", {}));
  VOG_ASSERT_OK((*direct.s3())->createS3Bucket(bucket, std::nullopt, nullptr));
  const test::Provisioner setUpX(targetX, test::kComputerUUID);
  const test::Provisioner setUpY(targetY, test::kComputerUUID);
  VOG_ASSERT_OK(setUpX.storeEncryptionPassword(kCommitterPassword));
  auto saltX = setUpX.ensureSalt();
  ASSERT_TRUE(saltX.has_value()) << saltX.error().description();
  EXPECT_EQ(setUpY.ensureSalt(), Result<Bytes>(*saltX));
  const fs::path source = scratch.path() / "Docs";
  test::writeFile(source / "one.txt", bytesFromString("one"));
  test::Provisioner::FolderSpec spec;
  spec.localPath = source.string();
  auto folder = setUpX.createFolder(spec, kCommitterPassword);
  ASSERT_TRUE(folder.has_value()) << folder.error().description();
  const std::string uuid = *folder->bucketUUID();
  RecordingOwner ownerX;
  RecordingOwner ownerY;
  VOG_ASSERT_OK(runBackupJob(targetX, ownerX));
  test::writeFile(source / "zero.txt", bytesFromString("zero"));
  VOG_ASSERT_OK(runBackupJob(targetX, ownerX));

  // A replica that lags answers the head before the old one to the
  // read-backs: a stale answer, never written over, and not waited for
  // where the write's answer showed it stored whole.
  const std::string head = fmt::format("/bucketdata/{}/refs/heads/master$", uuid);
  frontX.setRules({{{"method", "GET"},
                    {"path", head},
                    {"fault", "stale"},
                    {"back", 1},
                    {"after", {{"method", "PUT"}, {"path", head}}},
                    {"times", 4}}});
  frontX.faultsServed();
  test::writeFile(source / "stale.txt", bytesFromString("stale"));
  VOG_ASSERT_OK(runBackupJob(targetX, ownerX));
  EXPECT_EQ(ownerX.succeeded, std::vector<std::string>{uuid});
  EXPECT_EQ(frontX.requestsMatching("PUT", head), 1);
  const int staleAnswers = frontX.faultsServed()["stale"];
  EXPECT_EQ(staleAnswers, 1);

  // X's read-back of its next head waits at its front.
  const fs::path release = scratch.path() / "release";
  frontX.setRules({{{"method", "GET"},
                    {"path", head},
                    {"fault", "pass"},
                    {"hold_until", release.string()},
                    {"after", {{"method", "PUT"}, {"path", head}}},
                    {"times", 1}}});
  test::writeFile(source / "two.txt", bytesFromString("two"));
  ownerX.headChanges.clear();
  std::optional<Result<void>> jobX;
  std::thread x([&] { jobX = runBackupJob(targetX, ownerX); });
  struct Releaser {
    fs::path release;
    std::thread& x;
    ~Releaser() {
      test::writeFile(release, bytesFromString(""));
      if (x.joinable()) x.join();
    }
  } releaser{release, x};
  ASSERT_TRUE(waitUntil([&] { return fs::exists(release.string() + ".waiting"); }));

  // Meanwhile Y backs up a new file, on top of X's head.
  struct stat beforeY {};
  ASSERT_EQ(::lstat(source.c_str(), &beforeY), 0);
  test::writeFile(source / "three.txt", bytesFromString("three"));
  auto jobY = runBackupJob(targetY, ownerY);
  ASSERT_TRUE(jobY.has_value()) << jobY.error().description();
  test::writeFile(release, bytesFromString(""));
  x.join();
  ASSERT_TRUE(jobX.has_value());
  ASSERT_TRUE(jobX->has_value()) << jobX->error().description();
  EXPECT_EQ(ownerX.succeeded, std::vector<std::string>{uuid});
  ASSERT_EQ(ownerX.headChanges.size(), 1u);
  const BlobKey headX = ownerX.headChanges[0].to;
  ASSERT_FALSE(ownerY.headChanges.empty());
  const BlobKey headY = ownerY.headChanges.back().to;
  EXPECT_EQ(ownerY.headChanges.back().from, headX);
  ASSERT_EQ(ownerX.warnings.size(), 1u);
  EXPECT_EQ(ownerX.warnings[0].second,
            fmt::format("another set-up of this computer backed up folder Docs ({}) at the same time and moved its "
                        "head on from this backup's commit {} to its own {}, made on top of it: both backups are "
                        "kept; set this computer up at {} from one place only",
                        source.string(), headX.sha1(), headY.sha1(), targetX.endpointDisplayName()));
  const std::string headPath = fmt::format("/{}/{}/bucketdata/{}/refs/heads/master", bucket, test::kComputerUUID, uuid);
  EXPECT_EQ((*direct.s3())->dataAtPath(headPath, nullptr), Result<Bytes>(bytesFromString(headY.sha1() + "Y")));
  std::string output;
  EXPECT_EQ(restoreCheckAtMoto(moto->port(), bucket, uuid, source, &output), 0) << output;
  // The folder as X backed it up.
  ASSERT_TRUE(fs::remove(source / "three.txt"));
  const std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, beforeY.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times.data(), 0), 0);
  EXPECT_EQ(restoreCheckAtMoto(moto->port(), bucket, uuid, source, &output, fmt::format("--commit {}Y", headX.sha1())),
            0)
      << output;
}

// Set-up B's salt write (on a server that ignores the create-only
// condition) lands in the last window: after set-up A's job read the salt
// before its first head move, and before A's head write (held at A's
// front). A reads the salt again right after its head write, finds B's
// under which nothing is encrypted, and puts its own back at once, keeping
// B's beside its local copy, and says so. B's next job then finds A's head
// under the salt there and none under its own, takes A's salt, and backs up
// A's folder and its own: the independent reader restores both (before, A's
// head stayed under a salt the destination no longer held, and B's job
// failed it with "bad decrypt").
TEST_F(CommitterS3FaultProxyTest, ASaltLandingBetweenTheCheckAndTheHeadWriteGivesWayAtOnce) {
  const std::string bucket = "saltbeforeheadwrite";
  RacingSetUps race(*proxy, moto->port(), bucket);
  ASSERT_TRUE(race.second.started()) << race.second.startError();
  ASSERT_NO_FATAL_FAILURE(race.setUp(scratch.path() / "release"));
  const fs::path releaseA = scratch.path() / "releaseA";
  race.first.setRules({{{"method", "PUT"}, {"path", "/salt$"}, {"fault", "ignore_if_none_match"}, {"times", 1000}},
                       {{"method", "PUT"},
                        {"path", "/refs/heads/master$"},
                        {"fault", "pass"},
                        {"hold_until", releaseA.string()},
                        {"times", 1}}});
  const test::Provisioner setUpA(*race.targetA, test::kComputerUUID);
  const test::Provisioner setUpB(*race.targetB, test::kComputerUUID);

  HeldSetUp heldB(setUpB, race.release);
  ASSERT_TRUE(race.waitForBsWriteHeld());
  Bytes saltA;
  std::string folderA;
  ASSERT_NO_FATAL_FAILURE(setUpWithAFolder(setUpA, scratch.path() / "A", saltA, folderA));

  RecordingOwner ownerA;
  std::optional<Result<void>> jobA;
  std::thread a([&] { jobA = runBackupJob(*race.targetA, ownerA); });
  struct Releaser {
    fs::path release;
    std::thread& a;
    ~Releaser() {
      test::writeFile(release, bytesFromString(""));
      if (a.joinable()) a.join();
    }
  } releaser{releaseA, a};
  ASSERT_TRUE(waitUntil([&] { return fs::exists(releaseA.string() + ".waiting"); }));
  // A checked the salt and waits to write its head: B's salt lands.
  heldB.release();
  const std::optional<Result<Bytes>>& saltB = heldB.salt();
  ASSERT_TRUE(saltB.has_value());
  ASSERT_TRUE(saltB->has_value()) << saltB->error().description();
  ASSERT_NE(**saltB, saltA);
  ASSERT_EQ(race.storedSalt(), Result<Bytes>(**saltB));
  test::writeFile(releaseA, bytesFromString(""));
  a.join();

  ASSERT_TRUE(jobA.has_value());
  ASSERT_TRUE(jobA->has_value()) << jobA->error().description();
  EXPECT_EQ(ownerA.succeeded, std::vector<std::string>{folderA});
  EXPECT_EQ(race.storedSalt(), Result<Bytes>(saltA));
  VogSalt vogSaltA(*race.targetA, test::kComputerUUID);
  EXPECT_EQ(test::readBytes(vogSaltA.localPath()), saltA);
  EXPECT_EQ(test::readBytes(vogSaltA.keptCopyPath(**saltB)), **saltB);
  ASSERT_EQ(ownerA.warnings.size(), 1u);
  EXPECT_EQ(ownerA.warnings[0].second,
            fmt::format("the salt at the destination for computer {} became {} between this backup's check and the "
                        "write of the head of folder A ({}): another set-up of this computer wrote its own salt at "
                        "the same time, and no head decrypts under it; the salt this backup was made under ({}) was "
                        "put back at once (the other is kept at {}); set this computer up at that destination from "
                        "one place only",
                        test::kComputerUUID, StringExtra::hexStringWithData(**saltB), (scratch.path() / "A").string(),
                        StringExtra::hexStringWithData(saltA), vogSaltA.keptCopyPath(**saltB)));

  // B adds a folder of its own and backs up: it takes A's salt (its own
  // kept beside) and backs up both folders under it.
  race.second.setRules(nlohmann::json::array());
  const fs::path dirB = scratch.path() / "B";
  test::writeFile(dirB / "f.txt", bytesFromString("B's file"));
  test::Provisioner::FolderSpec spec;
  spec.localPath = dirB.string();
  auto folderB = setUpB.createFolder(spec, kCommitterPassword);
  ASSERT_TRUE(folderB.has_value()) << folderB.error().description();
  RecordingOwner ownerB;
  auto jobB = runBackupJob(*race.targetB, ownerB);
  ASSERT_TRUE(jobB.has_value()) << jobB.error().description();
  EXPECT_EQ(ownerB.succeeded.size(), 2u);
  VogSalt vogSaltB(*race.targetB, test::kComputerUUID);
  EXPECT_EQ(test::readBytes(vogSaltB.localPath()), saltA);
  EXPECT_EQ(test::readBytes(vogSaltB.keptCopyPath(**saltB)), **saltB);
  std::string output;
  EXPECT_EQ(restoreCheckAtMoto(moto->port(), bucket, folderA, scratch.path() / "A", &output), 0) << output;
  EXPECT_EQ(restoreCheckAtMoto(moto->port(), bucket, *folderB->bucketUUID(), dirB, &output), 0) << output;
  proxy->setRules(nlohmann::json::array());
}

// A salt write that arrives damaged (moto stores what arrives) for a
// computer without a backup there locks it out of nothing. A salt put back
// whose first write arrived damaged is written again in the same job (what
// it stored removed, kept beside the local copy: no head is under it). One
// damaged on every write fails that job; the next finds the damaged salt
// there, no head under either, takes it (the local copy kept beside) and
// says so. A set-up's salt whose read-back alone was damaged, at a server
// whose ETags are no MD5s (where every write is read back), is read again
// and taken. Each backup is restorable by the independent reader.
TEST_F(CommitterS3FaultProxyTest, ASaltWriteThatArrivesDamagedLocksNoComputerOut) {
  struct Case {
    const char* name;
    const char* bucket;
    int damagedWrites;  // 0: the set-up's read-back is damaged once instead
  };
  for (const Case& c : {Case{"a salt put back, damaged once", "damagedputback-once", 1},
                        Case{"a salt put back, damaged every time", "damagedputback-always", 1000},
                        Case{"a set-up's read-back damaged once", "damagedreadback", 0}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(library.cache());
    DigestTrust::forgetForTesting();
    proxy->setRules(nlohmann::json::array());
    ASSERT_NO_FATAL_FAILURE(useBucket(c.bucket));
    const test::Provisioner provisioner(*target, test::kComputerUUID);
    VOG_ASSERT_OK(provisioner.storeEncryptionPassword(kCommitterPassword));
    const Target direct = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto->port(), c.bucket));
    const std::string saltPath = fmt::format("/{}/{}/salt", c.bucket, test::kComputerUUID);
    auto storedSalt = [&] { return (*direct.s3())->dataAtPath(saltPath, nullptr); };
    VogSalt vogSalt(*target, test::kComputerUUID);
    if (c.damagedWrites == 0) {
      // Rules are taken in order: the flip first.
      proxy->setRules({{{"method", "GET"},
                        {"path", "/salt$"},
                        {"fault", "flip_byte"},
                        {"after", {{"method", "PUT"}, {"path", "/salt$"}}},
                        {"times", 1}},
                       {{"path", "."}, {"fault", "etag_not_md5"}, {"times", 100000}}});
    }
    auto made = provisioner.ensureSalt();
    ASSERT_TRUE(made.has_value()) << made.error().description();
    const Bytes salt = *made;
    const fs::path source = scratch.path() / c.bucket;
    test::writeFile(source / "f.txt", bytesFromString(c.name));
    test::Provisioner::FolderSpec spec;
    spec.localPath = source.string();
    auto folder = provisioner.createFolder(spec, kCommitterPassword);
    ASSERT_TRUE(folder.has_value()) << folder.error().description();
    RecordingOwner owner;
    LogLinesSeen log;
    Bytes backedUpUnder = salt;
    if (c.damagedWrites == 0) {
      const int flipped = proxy->faultsServed()["flip_byte"];
      EXPECT_EQ(flipped, 1);
      EXPECT_EQ(test::readBytes(vogSalt.localPath()), salt);
      EXPECT_EQ(storedSalt(), Result<Bytes>(salt));
    } else {
      // The salt gone from the destination goes back from the local copy;
      // its write arrives damaged.
      VOG_ASSERT_OK((*direct.s3())->deletePath(saltPath, nullptr));
      proxy->setRules({{{"method", "PUT"}, {"path", "/salt$"}, {"fault", "damage_body"}, {"times", c.damagedWrites}}});
      Bytes damaged = salt;
      damaged[damaged.size() / 2] ^= 0x01;
      proxy->faultsServed();
      auto first = runBackupJob(*target, owner);
      // Removed and written again after each damaged write but the last.
      EXPECT_EQ(log.count(fmt::format("arrived damaged ({} was stored, kept at {})",
                                      StringExtra::hexStringWithData(damaged), vogSalt.keptCopyPath(damaged))),
                c.damagedWrites == 1 ? 1u : 2u);
      EXPECT_EQ(test::readBytes(vogSalt.keptCopyPath(damaged)), damaged);
      if (c.damagedWrites == 1) {
        ASSERT_TRUE(first.has_value()) << first.error().description();
        EXPECT_EQ(storedSalt(), Result<Bytes>(salt));
      } else {
        ASSERT_FALSE(first.has_value());
        EXPECT_EQ(first.error().description(),
                  fmt::format("the salt {} written for computer {} was not stored whole (the write of {} arrived "
                              "damaged: the ETag \"{}\" of its answer is not the MD5 ({}) of the 8 bytes sent, and 8 "
                              "other bytes were read back, which the service's own digest of what it stores vouches "
                              "for), and it was written 3 times; what is stored there was left as it is",
                              StringExtra::hexStringWithData(salt), test::kComputerUUID, saltPath, md5Hex(damaged),
                              md5Hex(salt)));
        EXPECT_EQ(proxy->requestsMatching("PUT", "/salt$"), 3);
        const int damagedBodies = proxy->faultsServed()["damage_body"];
        EXPECT_EQ(damagedBodies, 3);
        EXPECT_EQ(storedSalt(), Result<Bytes>(damaged));
        // The next job: no head under either salt; the destination's is taken.
        proxy->setRules(nlohmann::json::array());
        auto next = runBackupJob(*target, owner);
        ASSERT_TRUE(next.has_value()) << next.error().description();
        EXPECT_EQ(log.count(fmt::format("differs from the local salt ({}), and no folder of it has a head there, so "
                                        "that neither encrypts a backup; taking the destination's salt (the local salt "
                                        "is kept at {})",
                                        StringExtra::hexStringWithData(salt), vogSalt.keptCopyPath(salt))),
                  1u);
        EXPECT_EQ(test::readBytes(vogSalt.localPath()), damaged);
        EXPECT_EQ(test::readBytes(vogSalt.keptCopyPath(salt)), salt);
        backedUpUnder = damaged;
      }
    }
    proxy->setRules(nlohmann::json::array());
    if (owner.succeeded.empty()) {
      VOG_ASSERT_OK(runBackupJob(*target, owner));
    }
    EXPECT_EQ(owner.succeeded, std::vector<std::string>{*folder->bucketUUID()});
    EXPECT_EQ(storedSalt(), Result<Bytes>(backedUpUnder));
    std::string output;
    EXPECT_EQ(restoreCheckAtMoto(moto->port(), c.bucket, *folder->bucketUUID(), source, &output), 0) << output;
  }
  proxy->setRules(nlohmann::json::array());
}

// A replica that lags answers an older salt to both reads before the
// head move (the salt was replaced since, and the local copy with it):
// nothing shows another set-up, no head decrypts under that salt, and
// after a wait the salt reads as the job's own. The head moves and the job
// exits 0, told as no race.
TEST_F(CommitterS3FaultProxyTest, AStaleSaltAnswerBeforeTheHeadMoveIsNoRace) {
  ASSERT_NO_FATAL_FAILURE(useBucket("stalesaltbeforemove"));
  const test::Provisioner provisioner(*target, test::kComputerUUID);
  VOG_ASSERT_OK(provisioner.storeEncryptionPassword(kCommitterPassword));
  auto older = provisioner.ensureSalt();
  ASSERT_TRUE(older.has_value()) << older.error().description();
  // The salt replaced (by a put-back, say), the local copy with it.
  Bytes salt = *older;
  salt[2] ^= 0x44;
  const Target direct = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/stalesaltbeforemove", moto->port()));
  const std::string saltPath = fmt::format("/stalesaltbeforemove/{}/salt", test::kComputerUUID);
  VOG_ASSERT_OK((*direct.s3())->putData(salt, saltPath, nullptr, nullptr));
  VogSalt vogSalt(*target, test::kComputerUUID);
  test::writeFile(vogSalt.localPath(), salt);
  const fs::path source = scratch.path() / "Docs";
  test::writeFile(source / "f.txt", bytesFromString("f"));
  test::Provisioner::FolderSpec spec;
  spec.localPath = source.string();
  auto folder = provisioner.createFolder(spec, kCommitterPassword);
  ASSERT_TRUE(folder.has_value()) << folder.error().description();

  proxy->setRules({{{"method", "GET"},
                    {"path", "/salt$"},
                    {"fault", "stale"},
                    {"back", 1},
                    {"after", {{"method", "PUT"}, {"path", "\\.pack$"}}},
                    {"times", 2}}});
  proxy->faultsServed();
  RecordingOwner owner;
  LogLinesSeen log;
  auto job = runBackupJob(*target, owner);
  ASSERT_TRUE(job.has_value()) << job.error().description();
  EXPECT_EQ(owner.succeeded, std::vector<std::string>{*folder->bucketUUID()});
  const int staleAnswers = proxy->faultsServed()["stale"];
  EXPECT_EQ(staleAnswers, 2);
  EXPECT_EQ(log.count(fmt::format("salt at the destination for computer {} reads as {}, not {}", test::kComputerUUID,
                                  StringExtra::hexStringWithData(*older), StringExtra::hexStringWithData(salt))),
            1u);
  EXPECT_EQ(log.count("the other answers were stale"), 1u);
  EXPECT_EQ(log.count("another set-up of this computer wrote its own salt"), 0u);
  std::string output;
  EXPECT_EQ(restoreCheckAtMoto(moto->port(), "stalesaltbeforemove", *folder->bucketUUID(), source, &output), 0)
      << output;
  proxy->setRules(nlohmann::json::array());
}

// A computer whose first backup stored packs but never a head, at a server
// whose ETags are no MD5s, loses its cache (a reinstall): its salt arrives
// under an ETag that is not its MD5, and neither a local copy nor a head
// vouches for it. A pack of the computer read whole (its bytes hash to its
// name) under a listed ETag that is not their MD5 shows what the ETags
// are, so that the salt is taken and the computer backs up again.
TEST_F(CommitterS3FaultProxyTest, AComputerWithoutAHeadWhoseCacheIsLostIsNotLockedOutWhereETagsAreNoMD5s) {
  ASSERT_NO_FATAL_FAILURE(useBucket("noheadcachelost"));
  const nlohmann::json noMD5 = {{"path", "."}, {"fault", "etag_not_md5"}, {"in_listings", true}, {"times", 1000000}};
  proxy->setRules(nlohmann::json::array({noMD5}));
  const fs::path source = scratch.path() / "Docs";
  const std::optional<Bucket> folder = docsFolder(source);
  ASSERT_TRUE(folder.has_value());
  RecordingOwner owner;
  // The first backup stores its packs, and its head write is refused.
  proxy->setRules(nlohmann::json::array(
      {{{"method", "PUT"}, {"path", "/refs/heads/master$"}, {"fault", "forbidden"}, {"times", 1000000}}, noMD5}));
  EXPECT_FALSE(runBackupJob(*target, owner).has_value());
  EXPECT_TRUE(owner.succeeded.empty());
  const Target direct = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/noheadcachelost", moto->port()));
  auto packs =
      (*direct.s3())->pathsWithPrefix(fmt::format("/noheadcachelost/{}/packsets/", test::kComputerUUID), nullptr);
  ASSERT_TRUE(packs.has_value()) << packs.error().description();
  ASSERT_TRUE(std::ranges::any_of(*packs, [](const std::string& path) { return path.ends_with(".pack"); }));
  // The cache lost, and with it the note of what the server's ETags are.
  fs::remove_all(fs::path(VogSalt(*target, test::kComputerUUID).localPath()).parent_path().parent_path());
  DigestTrust::forgetForTesting();
  proxy->setRules(nlohmann::json::array({noMD5}));
  LogLinesSeen log;
  for (int job = 1; job <= 2; ++job) {
    SCOPED_TRACE(job);
    auto done = runBackupJob(*target, owner);
    ASSERT_TRUE(done.has_value()) << done.error().description();
    EXPECT_EQ(owner.succeeded, std::vector<std::string>{*folder->bucketUUID()});
  }
  EXPECT_EQ(log.count("it has no head there, and its pack"), 1u);
  std::string output;
  EXPECT_EQ(restoreCheckAtMoto(moto->port(), "noheadcachelost", *folder->bucketUUID(), source, &output), 0) << output;
  proxy->setRules(nlohmann::json::array());
}

}  // namespace
}  // namespace vog
