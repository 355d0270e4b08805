// Whole backups through Committer::commit() of a real folder tree (empty and
// multi-chunk files, links with long targets, a FIFO, an extended attribute,
// an ACL, names with spaces, newlines and bytes outside UTF-8, nested
// folders), to the local-folder double and to moto_server. After every job
// the independent restore check (tests/support/restore_check.py) must find
// the head restorable and equal to the source. Also: a second job stores only
// what changed; a job killed with SIGKILL after a checkpoint leaves an
// incomplete head that restores what it holds and that the next job
// finishes; a pause before a file's third chunk restarts the file without
// storing any chunk twice; what a job stores is the same byte for byte with
// one chunk worker and with many.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/BackupParamSet.h"
#include "engine/BackupSetDeleter.h"
#include "engine/Committer.h"
#include "engine/RereadReason.h"
#include "engine/SettledData.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/StorageTestSupport.h"
#include "repository/VogSalt.h"
#include "support/EveryFileReadAgain.h"
#include "support/GoogleFakeServer.h"
#include "support/LocalTargetConnection.h"
#include "support/Provisioner.h"
#include "support/ResultAssertions.h"
#include "support/SSHTestServer.h"
#include "support/ScratchMount.h"
#include "support/TestFiles.h"

namespace vog {
namespace {

namespace fs = std::filesystem;
using Op = test::LocalRemoteFS::Operation;

constexpr const char* kEndToEndPassword = "end to end \xE2\x9C\x93";
constexpr const char* kEndToEndComputer = "0E2E0E2E-1111-2222-3333-444444444444";

// Deterministic bytes: random-looking (incompressible) or plain text.
void appendRandom(std::string& out, std::size_t n, std::uint32_t seed) {
  std::uint32_t x = seed * 2654435761u + 12345;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out += static_cast<char>(x >> 24);
  }
}
void appendText(std::string& out, std::size_t n, std::uint32_t seed) {
  std::size_t start = out.size();
  for (std::uint32_t i = 0; out.size() - start < n; ++i) out += fmt::format("{} line {} of a text part\n", seed, i);
  out.resize(start + n);
}
// Alternating random and text parts of `part` bytes.
std::string mixed(std::size_t n, std::uint32_t seed, std::size_t part = 1'000'000) {
  std::string out;
  out.reserve(n);
  for (std::uint32_t i = 0; out.size() < n; ++i) {
    std::size_t len = std::min(part, n - out.size());
    if (i % 2 == 0)
      appendRandom(out, len, seed + i);
    else
      appendText(out, len, seed + i);
  }
  return out;
}
// The owner of the job: answers everything, records what the job reports,
// and can pause once at a chosen point or report head changes to a pipe.
class TestDelegate : public CommitterDelegate {
 public:
  bool committerShouldRetryOnTransientError(Error&) override { return false; }
  Result<PauseAnswer> committerPauseRequested() override {
    ++pauseQuestions;
    if (pauseAtTransferred && !pausedOnce && transferred >= *pauseAtTransferred) {
      pausedOnce = true;
      pausedAtTransferred = transferred;
      return PauseAnswer{true, "paused by the test"};
    }
    return PauseAnswer{};
  }
  Result<void> committerAddedToTotal(std::uint64_t bytes) override {
    total += bytes;
    return {};
  }
  Result<void> committerStatusMessageDidChange(const std::string& message) override {
    statuses.push_back(message);
    if (onStatus) onStatus(message);
    return {};
  }
  Result<void> committerAddedToTransferred(std::uint64_t bytes, bool, std::optional<HTTPThrottle>*) override {
    if (stopAfterHeadChange && !heads.empty()) {
      return fail("BackupWorkerErrorDomain", ErrorCode::AbortRequested, "stopped by the test");
    }
    transferred += bytes;
    if (onTransferred) onTransferred(bytes);
    if (slowAfterHeadChange && !heads.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return {};
  }
  void committerSubtractedFromTransferred(std::uint64_t bytes) override { transferred -= bytes; }
  void headBlobKeyForBucket(const Bucket&, const std::optional<BlobKey>&, const BlobKey& to, bool) override {
    heads.push_back(to.sha1());
    if (headPipe >= 0) {
      char c = 'h';
      (void)!::write(headPipe, &c, 1);
    }
  }
  void headBlobKeyWasDeletedForBucket(const Bucket&) override {}
  void bucketCommitterDidSucceedForBucketUUID(const std::string& uuid) override { succeeded.push_back(uuid); }
  void bucketCommitterDidFailForBucketUUID(const std::string& uuid, const Error& error) override {
    failed.push_back(uuid + ": " + error.description());
  }
  void bucketCommitterCouldNotBackUpItemsForBucketUUID(const std::string& uuid, std::uint64_t count,
                                                       const std::vector<std::string>& firstPaths,
                                                       const std::vector<std::string>& firstReasons) override {
    itemsNotBackedUp.push_back({uuid, count, firstPaths, firstReasons});
  }
  void bucketCommitterWillReadAgainForBucketUUID(const std::string&, const FilesReadAgain& files) override {
    readAgain.add(files);
  }
  void bucketCommitterDidReadAgainForBucketUUID(const std::string&, const FilesReadAgain& files) override {
    readAgainFound.add(files);
  }
  // As the estimates listed them, and as the backups found them.
  FilesReadAgain readAgain;
  FilesReadAgain readAgainFound;
  struct ItemsNotBackedUp {
    std::string uuid;
    std::uint64_t count;
    std::vector<std::string> firstPaths;
    std::vector<std::string> firstReasons;
  };
  std::vector<ItemsNotBackedUp> itemsNotBackedUp;

  std::uint64_t total = 0;
  std::uint64_t transferred = 0;
  std::vector<std::string> statuses;
  std::vector<std::string> heads;
  std::vector<std::string> succeeded;
  std::vector<std::string> failed;
  std::optional<std::uint64_t> pauseAtTransferred;
  bool pausedOnce = false;
  int pauseQuestions = 0;
  std::uint64_t pausedAtTransferred = 0;
  int headPipe = -1;
  bool slowAfterHeadChange = false;
  // Stops the job at its first progress after a head change (a checkpoint).
  bool stopAfterHeadChange = false;
  // Called with every progress the job reports (a chunk stored, bytes sent).
  std::function<void(std::uint64_t)> onTransferred;
  // Called with every status the job sets.
  std::function<void(const std::string&)> onStatus;
};

// The file system a path is on, as statfs names it.
std::string endToEndFileSystemName(const fs::path& p) {
  struct statfs st {};
  if (::statfs(p.c_str(), &st) != 0) return "unknown";
  if (st.f_type == TMPFS_MAGIC) return "tmpfs";
  if (st.f_type == EXT4_SUPER_MAGIC) return "ext4";  // ext2 and ext3 share it
  return fmt::format("fs {:x}", static_cast<unsigned long>(st.f_type));
}

// Who put the salt back after a backup set was deleted: the set-up in this
// process, the job, or another process that does not clear this computer's
// caches (an earlier version, another program): then only the folder's
// missing head tells the job.
enum class SaltBy { SetUp, Job, Elsewhere };
// This computer's record of the folders it backed up: kept, gone (as before
// there was one, or after the vanished-folder rule forgot the last folder)
// or damaged.
enum class Record { Kept, Gone, Damaged };
struct SetUpAgainCase {
  const char* name;
  bool deletedHere;
  bool sameUUID;
  SaltBy saltBy;
  Record record = Record::Kept;
};

// One destination (the local-folder double or an S3 bucket at moto_server),
// one computer, and folders provisioned on it as the main application would.
class BackupEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldLogLevel = currentLogLevel();
    setLogLevel(LOG_LEVEL_WARN);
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
    s3Bucket = fmt::format("e2e{}", ++counter);
    target = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto->port(), s3Bucket), test::kTargetUUID);
    const auto ready =
        test::Provisioner(target, kEndToEndComputer).prepareS3Destination(s3Bucket, "secret", kEndToEndPassword);
    EXPECT_TRUE(ready.has_value()) << ready.error().description();
    return ready.has_value();
  }
  // False when the fake Google services cannot start (the reason is kept).
  bool useGoogleCloudStorageDestination() {
    auto* fake = test::GoogleFakeServer::shared(&missingPeer);
    if (fake == nullptr) return false;
    localStore = fake->storeRoot();
    target = test::makeTarget(fmt::format("googlecloudstorage://someone@gcs/1/e2e{}-{}", getpid(), ++counter),
                              test::kTargetUUID);
    provision();
    return true;
  }
  // False when the fake Google services cannot start (the reason is kept).
  bool useGoogleDriveDestination() {
    googleFake = test::GoogleFakeServer::shared(&missingPeer);
    if (googleFake == nullptr) return false;
    localStore = scratch.path() / "drive";
    target = test::makeTarget(fmt::format("googledrive://someone@drive/e2e{}-{}", getpid(), ++counter),
                              test::kTargetUUID);
    provision();
    return true;
  }
  // False when sshd is not there (the reason is kept). The secret is the
  // path of the user's key file.
  bool useSFTPDestination() {
    ssh = test::SSHTestServer::start(&missingPeer);
    if (!ssh) return false;
    target = test::makeTarget(ssh->endpoint() + "/vog%20backups", test::kTargetUUID);
    EXPECT_EQ(target.targetType(), kTargetSFTP);
    provision(ssh->userKeyPath().string());
    return true;
  }
  void provision(const std::string& secret = "secret") {
    const auto ready = test::Provisioner(target, kEndToEndComputer).prepareDestination(secret, kEndToEndPassword);
    ASSERT_TRUE(ready.has_value()) << ready.error().description();
  }
  std::string addFolder(const fs::path& path) {
    test::Provisioner p(target, kEndToEndComputer);
    test::Provisioner::FolderSpec spec;
    spec.localPath = path.string();
    auto bucket = p.createFolder(spec, kEndToEndPassword);
    EXPECT_TRUE(bucket.has_value()) << bucket.error().description();
    return bucket ? bucket->bucketUUID().value_or("") : "";
  }

  // The folder tree every backup test starts from.
  static void makeTree(const fs::path& root) {
    fs::create_directories(root / "nested" / "deeper" / "deepest");
    test::writeFile(root / "empty", "");
    test::writeFile(root / "just under 2500000", mixed(2'499'999, 1, 600'000));
    test::writeFile(root / "exactly 2500000", mixed(2'500'000, 2, 700'000));
    test::writeFile(root / "twelve MB mixed", mixed(12'000'000, 3));
    test::writeFile(root / "name with spaces.txt", "spaces\n");
    test::writeFile(root / "new\nline", "newline\n");
    test::writeFile(root / "bad\xff\xfe bytes", "not UTF-8\n");
    test::writeFile(root / "nested" / "small.txt", mixed(40'000, 4, 10'000));
    test::writeFile(root / "nested" / "deeper" / "deepest" / "leaf", "leaf\n");
    fs::create_symlink("name with spaces.txt", root / "link");
    std::string longTarget;
    while (longTarget.size() < 2000) longTarget += "segment/";
    longTarget.resize(2000);
    fs::create_symlink(longTarget, root / "nested" / "long link");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::setxattr((root / "name with spaces.txt").c_str(), "user.comment", "kept", 4, 0), 0);
    int status = -1;
    test::runCommand("setfacl -m u:1:rw " + test::shellQuoted((root / "nested" / "small.txt").string()) + " 2>&1",
                     &status);
    ASSERT_EQ(status, 0) << "setfacl failed";
  }

  std::unique_ptr<Committer> makeCommitter(TestDelegate& delegate) {
    BackupParamSet bps(LOG_LEVEL_WARN, target, std::string(kEndToEndComputer), false, false);
    auto committer = std::make_unique<Committer>(bps, delegate);
    RepoClock clock;
    clock.sleep = [](std::chrono::milliseconds) {};  // the destinations here show a new head at once
    committer->setRepoClockForTesting(clock);
    return committer;
  }
  void runJob(TestDelegate& delegate) {
    auto committer = makeCommitter(delegate);
    auto done = committer->commit();
    ASSERT_TRUE(done.has_value()) << done.error().description();
    EXPECT_TRUE(delegate.failed.empty()) << delegate.failed.front();
  }

  // What the last walk of readsOf told beside its reads of the file.
  struct Walk {
    std::uint64_t estimated = 0;  // what the estimate expected to read
    std::size_t heads = 0;        // head changes
    std::vector<TestDelegate::ItemsNotBackedUp> itemsNotBackedUp;
    FilesReadAgain readAgain;
    FilesReadAgain readAgainFound;
  };
  // One job, which must succeed with no folder failed, whose walk starts
  // `slacksAhead` settling slacks from now: well ahead, the times of files
  // written before it vouch for their data. Returns how often it read
  // `file`, and fills `walked`. `prepare` sets up the committer and its
  // owner further; `afterRead` runs after every file read.
  int readsOf(const fs::path& file, double slacksAhead = 2,
              const std::function<void(Committer&, TestDelegate&)>& prepare = {},
              const std::function<void(const std::string&)>& afterRead = {}) {
    TestDelegate delegate;
    auto committer = makeCommitter(delegate);
    const Date walkStart = Date::now().addingSeconds(slacksAhead * SettledData::kSlackSeconds);
    committer->setCommitDateForTesting([walkStart] { return walkStart; });
    int count = 0;
    committer->setAfterReadForTesting([&](const std::string& path) {
      count += path == file.string() ? 1 : 0;
      if (afterRead) afterRead(path);
    });
    if (prepare) prepare(*committer, delegate);
    auto done = committer->commit();
    EXPECT_TRUE(done.has_value()) << done.error().description();
    EXPECT_TRUE(delegate.failed.empty());
    walked = {delegate.total, delegate.heads.size(), delegate.itemsNotBackedUp, delegate.readAgain,
              delegate.readAgainFound};
    return count;
  }

  // The independent restore check; returns its exit status, fills `output`
  // and, with a report, `report`.
  int restoreCheck(const std::string& bucketUUID, const fs::path& source, const std::string& extra = "") {
    const fs::path reportFile = scratch / "report.json";
    std::string where;
    std::string python = test::stdlibPython3();
    if (googleFake != nullptr && localStore) {
      std::filesystem::remove_all(*localStore);
      googleFake->control("drive_export", {{"dir", localStore->string()}});
    }
    if (localStore) {
      where = fmt::format("--local {}", test::shellQuoted(localStore->string()));
    } else if (remote) {
      where = fmt::format("--local {}", test::shellQuoted(destination.path().string()));
    } else if (ssh) {
      where = "--local /";  // the loopback server's files are this machine's
    } else {
      where = fmt::format("--s3 http://127.0.0.1:{}", moto->port());
      python = "python3";  // the one with boto3
    }
    const std::string cmd = fmt::format(
        "RESTORE_CHECK_PASSWORD={} {} {} {} --endpoint-path {} --computer {} --bucket {} --source {} "
        "--report {} {} 2>&1",
        test::shellQuoted(kEndToEndPassword), python,
        test::shellQuoted((test::supportDir() / "restore_check.py").string()), where,
        test::shellQuoted(target.endpoint().path()), kEndToEndComputer, bucketUUID, test::shellQuoted(source.string()),
        test::shellQuoted(reportFile.string()), extra);
    int status = -1;
    output = test::runCommand(cmd, &status);
    std::ifstream in(reportFile);
    report = nlohmann::json::parse(in, nullptr, false);
    fs::remove(reportFile);
    // A check that ran but left no readable report is a failure of its own.
    if (status == 0 && (report.is_discarded() || !report.is_object())) {
      ADD_FAILURE() << "restore check left no readable report:\n" << output;
      report = nlohmann::json::object();
      return -1;
    }
    return status;
  }
  std::set<std::string> storedObjects() const {
    std::set<std::string> out;
    if (report.is_discarded() || !report.is_object()) return out;
    for (const auto& s : report["standaloneObjects"]) out.insert(s.get<std::string>());
    for (const auto& s : report["packedObjects"]) out.insert(s.get<std::string>());
    return out;
  }

  test::ScratchLibrary library;
  test::ScratchDir scratch;
  test::ScratchDir destination;
  test::ScratchDir source;
  std::shared_ptr<test::LocalRemoteFS> remote;
  test::PeerProcess* moto = nullptr;
  std::string missingPeer;  // why the last use...Destination() found no peer, when the peer said
  std::optional<fs::path> localStore;
  test::GoogleFakeServer* googleFake = nullptr;  // Drive: its files are exported to localStore before a check
  std::unique_ptr<test::SSHTestServer> ssh;
  std::string s3Bucket;
  Target target = test::makeTarget("http://127.0.0.1/none");
  std::string output;
  nlohmann::json report;
  Walk walked;
  // Rounds of a folder set up again after its backup set was deleted.
  void setUpAgainAfterTheSetWasDeleted(std::initializer_list<SetUpAgainCase> cases);

  std::int32_t oldLogLevel = 0;
  static inline int counter = 0;
};

TEST_F(BackupEndToEndTest, BacksUpARealTreeToTheLocalDoubleAndEveryFileRestores) {
  useLocalDestination();
  makeTree(source.path());
  const std::string folder = addFolder(source.path());
  TestDelegate delegate;
  {
    // The walk is dated well after the tree was written, as a backup of
    // files that are not being written: its data counts as settled, so the
    // second job reads only what changed.
    auto committer = makeCommitter(delegate);
    const Date walkStart = Date::now().addingSeconds(2 * SettledData::kSlackSeconds);
    committer->setCommitDateForTesting([walkStart] { return walkStart; });
    auto done = committer->commit();
    ASSERT_TRUE(done.has_value()) << done.error().description();
  }
  EXPECT_EQ(delegate.heads.size(), 1u);
  ASSERT_EQ(restoreCheck(folder, source.path()), 0) << output;
  EXPECT_EQ(report["complete"], true);
  EXPECT_EQ(report["entries"].size(), 15u) << report.dump();
  EXPECT_GE(delegate.transferred, 2'499'999u + 2'500'000u + 12'000'000u);

  // A second job after changes stores the changed file's chunk, the new
  // file's chunk, the trees of the folders above them and the commit: five
  // objects, none of them large.
  const auto before = storedObjects();
  const auto standaloneBefore = report["standaloneObjects"].size();
  test::writeFile(source.path() / "nested" / "deeper" / "deepest" / "leaf", "leaf changed\n");
  test::writeFile(source.path() / "nested" / "added", "added\n");
  remote->resetCallCounts();
  TestDelegate second;
  {
    // After the first walk: one dated before it would not believe it.
    auto committer = makeCommitter(second);
    const Date walkStart = Date::now().addingSeconds(3 * SettledData::kSlackSeconds);
    committer->setCommitDateForTesting([walkStart] { return walkStart; });
    auto done = committer->commit();
    ASSERT_TRUE(done.has_value()) << done.error().description();
  }
  ASSERT_EQ(restoreCheck(folder, source.path()), 0) << output;
  const auto after = storedObjects();
  std::vector<std::string> added;
  std::ranges::set_difference(after, before, std::back_inserter(added));
  // leaf, added, trees of deepest, deeper, nested and the root, the commit
  EXPECT_EQ(added.size(), 7u) << fmt::format("{}", fmt::join(added, " "));
  EXPECT_EQ(report["standaloneObjects"].size(), standaloneBefore);
  EXPECT_EQ(report["parent"], delegate.heads.back());
  // Read: only what changed, where the times tell.
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN(source.path());
  EXPECT_LT(second.transferred, 100'000u);
}

// The same backup to each real or fake remote destination: a first job
// restores every file; a second job restores again, after a new file (a new
// head) or, on S3, with nothing changed (no new head).
class DestinationBackupTest;
struct DestinationCase {
  std::string name;
  bool (DestinationBackupTest::*use)();
  const char* missingPeer;
  bool firstHeadChecked;
  bool secondJobAddsAFile;
  void (DestinationBackupTest::*extraCheck)() = nullptr;
};
void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.name; }

class DestinationBackupTest : public BackupEndToEndTest, public ::testing::WithParamInterface<DestinationCase> {
 public:
  static std::vector<DestinationCase> cases() {
    return {
        {"moto", &DestinationBackupTest::useMotoDestination, "moto_server did not start", false, false},
        {"GoogleCloudStorage", &DestinationBackupTest::useGoogleCloudStorageDestination,
         "the fake Google services did not start", false, true},
        {"GoogleDrive", &DestinationBackupTest::useGoogleDriveDestination, "the fake Google services did not start",
         false, true},
        {"SFTP", &DestinationBackupTest::useSFTPDestination, "sshd did not start", true, true,
         &DestinationBackupTest::checkSFTPLayout},
    };
  }

 protected:
  // Large chunks are stored alone in the split layout; nothing is left in
  // the temporary folder; the layout marker says the destination is current.
  void checkSFTPLayout() {
    const fs::path base = ssh->dataDir() / "vog backups";
    EXPECT_FALSE(report["standaloneObjects"].empty());
    for (const auto& sha1 : report["standaloneObjects"]) {
      const std::string s = sha1.get<std::string>();
      EXPECT_TRUE(fs::is_regular_file(base / kEndToEndComputer / "objects" / s.substr(0, 2) / s.substr(2))) << s;
    }
    EXPECT_TRUE(fs::is_empty(base / "temp"));
    EXPECT_TRUE(fs::is_regular_file(base / kEndToEndComputer / "objectsversion.json"));
  }
};

TEST_P(DestinationBackupTest, BacksUpARealTreeAndEveryFileRestores) {
  const DestinationCase& c = GetParam();
  if (!(this->*c.use)()) VOG_SKIP_FOR_MISSING_PEER(missingPeer.empty() ? c.missingPeer : missingPeer);
  makeTree(source.path());
  const std::string folder = addFolder(source.path());
  TestDelegate delegate;
  runJob(delegate);
  if (c.firstHeadChecked) {
    EXPECT_EQ(delegate.heads.size(), 1u);
  }
  ASSERT_EQ(restoreCheck(folder, source.path()), 0) << output;
  EXPECT_EQ(report["complete"], true);
  EXPECT_EQ(report["entries"].size(), 15u) << report.dump();
  if (c.extraCheck != nullptr) (this->*c.extraCheck)();

  if (c.secondJobAddsAFile) test::writeFile(source.path() / "nested" / "added", "added\n");
  TestDelegate second;
  runJob(second);
  EXPECT_EQ(second.heads.size(), c.secondJobAddsAFile ? 1u : 0u);
  ASSERT_EQ(restoreCheck(folder, source.path()), 0) << output;
}

INSTANTIATE_TEST_SUITE_P(Destinations, DestinationBackupTest, ::testing::ValuesIn(DestinationBackupTest::cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(BackupEndToEndTest, AJobKilledAfterACheckpointLeavesARestorableHeadThatTheNextJobFinishes) {
  useLocalDestination();
  makeTree(source.path());
  const std::string folder = addFolder(source.path());

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    TestDelegate delegate;
    delegate.headPipe = fds[1];
    delegate.slowAfterHeadChange = true;  // so that the kill lands in the middle
    auto committer = makeCommitter(delegate);
    committer->setCheckpointThresholdsForTesting(1'000'000, 1e9);
    (void)committer->commit();
    ::_exit(0);  // the parent kills it long before this
  }
  ::close(fds[1]);
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1) << "the job never moved the head";
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the job ended before the kill";

  // The head is a checkpoint: refused as a complete backup, restorable for
  // everything it holds.
  EXPECT_EQ(restoreCheck(folder, source.path()), 1) << output;
  EXPECT_NE(output.find("incomplete (a checkpoint)"), std::string::npos) << output;
  ASSERT_EQ(restoreCheck(folder, source.path(), "--allow-incomplete"), 0) << output;
  EXPECT_EQ(report["complete"], false);
  EXPECT_GT(report["entries"].size(), 0u);
  const auto checkpointObjects = storedObjects();

  TestDelegate next;
  runJob(next);
  ASSERT_EQ(restoreCheck(folder, source.path()), 0) << output;
  EXPECT_EQ(report["complete"], true);
  EXPECT_EQ(report["entries"].size(), 15u);
  EXPECT_EQ(report["parent"], nullptr);  // checkpoints never become parents
  const auto finalObjects = storedObjects();
  EXPECT_TRUE(std::ranges::includes(finalObjects, checkpointObjects));
}

// Chunk ends of a file as the reference chunker cuts it.
std::vector<std::uint64_t> chunkEnds(const fs::path& file) {
  int status = -1;
  std::istringstream lines(
      test::runCommand(fmt::format("{} {} {}", test::stdlibPython3(),
                                   test::shellQuoted((test::supportDir() / "chunker_reference.py").string()),
                                   test::shellQuoted(file.string())),
                       &status));
  std::vector<std::uint64_t> ends;
  std::uint64_t length = 0, at = 0;
  std::string sha1;
  while (lines >> length >> sha1) ends.push_back(at += length);
  return ends;
}

// A file's bytes and modification time, to put a previous version back
// before the restore check compares the backup with the source.
struct FileVersion {
  std::string bytes;
  struct stat st {};
  static FileVersion of(const fs::path& p) {
    FileVersion v;
    std::ifstream in(p, std::ios::binary);
    v.bytes.assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(::lstat(p.c_str(), &v.st), 0);
    return v;
  }
  void restore(const fs::path& p) const {
    test::writeFile(p, bytes);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
};

// A changed file whose read fails (here: the file ends before the size its
// lstat gave, as when it shrinks while read) keeps its previous backup in
// the new commit, is listed there as a failed file, and its folder's success
// report comes with the count and the path.
TEST_F(BackupEndToEndTest, AChangedFileWhoseReadFailsKeepsItsPreviousBackupAndIsReported) {
  useLocalDestination();
  const fs::path root = source.path() / "Reads";
  fs::create_directories(root);
  test::writeFile(root / "changing.txt", mixed(3000, 40));
  test::writeFile(root / "stable.txt", "stable\n");
  const std::string folder = addFolder(root);
  TestDelegate first;
  runJob(first);
  const FileVersion previous = FileVersion::of(root / "changing.txt");

  ::usleep(20000);
  test::writeFile(root / "changing.txt", mixed(5000, 41));
  const std::string failing = (root / "changing.txt").string();
  TestDelegate delegate;
  auto committer = makeCommitter(delegate);
  committer->setLstatForTesting([failing](const char* path, struct stat* st) {
    const int r = ::lstat(path, st);
    if (r == 0 && failing == path) st->st_size += 100;
    return r;
  });
  auto done = committer->commit();
  ASSERT_TRUE(done.has_value()) << done.error().description();
  EXPECT_TRUE(delegate.failed.empty());
  EXPECT_EQ(delegate.succeeded, std::vector<std::string>{folder});
  ASSERT_EQ(delegate.itemsNotBackedUp.size(), 1u);
  EXPECT_EQ(delegate.itemsNotBackedUp[0].uuid, folder);
  EXPECT_EQ(delegate.itemsNotBackedUp[0].count, 1u);
  EXPECT_EQ(delegate.itemsNotBackedUp[0].firstPaths, std::vector<std::string>{failing});

  // With the previous version back in place, the new head restores it.
  previous.restore(root / "changing.txt");
  ASSERT_EQ(restoreCheck(folder, root, "--expect-failed changing.txt"), 0) << output;
  EXPECT_NE(report["parent"], nullptr);
}

// A small file that grows between its lstat and its read is never stored
// with more bytes than its node records: it is read up to its stat-ed size,
// stat-ed again and read anew while it changed. One that settles is stored
// as it ends up; one that keeps changing keeps its previous backup and is a
// failed file. The lstat seam grows the file right after each of the first
// `growths` stats of it, so the growth always falls between stat and read:
// two growths cover the read-ahead's stat and the entry's own, and leave
// the retries room to settle.
TEST_F(BackupEndToEndTest, ASmallFileThatGrowsWhileReadIsStoredAsItsNodeSaysOrKeptAsItWas) {
  struct Case {
    std::string name;
    int growths;
    bool settles;
  } cases[] = {{"Settles", 2, true}, {"KeepsGrowing", 1000, false}};
  useLocalDestination();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = source.path() / c.name;
    fs::create_directories(root);
    test::writeFile(root / "app.log", mixed(259'068, 50, 20'000));
    test::writeFile(root / "other.txt", "other\n");
    const std::string folder = addFolder(root);
    TestDelegate first;
    runJob(first);
    const FileVersion previous = FileVersion::of(root / "app.log");

    ::usleep(20000);
    std::ofstream(root / "app.log", std::ios::binary | std::ios::app) << "one more line\n";
    const std::string growing = (root / "app.log").string();
    int growthsLeft = c.growths;
    TestDelegate delegate;
    auto committer = makeCommitter(delegate);
    committer->setLstatForTesting([&growthsLeft, growing](const char* path, struct stat* st) {
      const int r = ::lstat(path, st);
      if (r == 0 && growing == path && growthsLeft > 0) {
        --growthsLeft;
        std::ofstream(growing, std::ios::binary | std::ios::app) << std::string(91, 'g');
      }
      return r;
    });
    auto done = committer->commit();
    ASSERT_TRUE(done.has_value()) << done.error().description();
    EXPECT_TRUE(delegate.failed.empty());
    if (c.settles) {
      EXPECT_TRUE(delegate.itemsNotBackedUp.empty());
      ASSERT_EQ(restoreCheck(folder, root), 0) << output;
    } else {
      ASSERT_EQ(delegate.itemsNotBackedUp.size(), 1u);
      EXPECT_EQ(delegate.itemsNotBackedUp[0].firstPaths, std::vector<std::string>{growing});
      previous.restore(root / "app.log");
      ASSERT_EQ(restoreCheck(folder, root, "--expect-failed app.log"), 0) << output;
    }
  }
}

// A file rewritten in place while it is read, by a write that started
// before the read (Linux stamps mtime when a write starts), is read torn
// while its size and mtime agree before and after: that backup cannot tell.
// Its times are not older than the walk that read it, so the next backup
// reads it again instead of keeping the torn data on size and mtime. The
// read hook lands the rewrite right after the file's data was read and puts
// the mtime back, as the writer's own stamp would be; the walk is dated
// half a second after the version that was read was written.
TEST_F(BackupEndToEndTest, AFileRewrittenInPlaceWhileReadIsReadAgainByTheNextBackup) {
  useLocalDestination();
  const fs::path root = source.path() / "Busy";
  fs::create_directories(root);
  const fs::path busy = root / "busy.db";
  test::writeFile(busy, mixed(300'000, 60));
  test::writeFile(root / "quiet.txt", "quiet\n");
  const std::string folder = addFolder(root);
  TestDelegate first;
  runJob(first);

  test::writeFile(busy, mixed(300'000, 61));
  struct stat read {};
  ASSERT_EQ(::lstat(busy.c_str(), &read), 0);
  bool rewritten = false;
  TestDelegate delegate;
  auto committer = makeCommitter(delegate);
  committer->setCommitDateForTesting(
      [&read] { return Date::fromMillis(read.st_mtim.tv_sec * 1000 + read.st_mtim.tv_nsec / 1'000'000 + 500); });
  committer->setAfterReadForTesting([&](const std::string& path) {
    if (rewritten || path != busy.string()) return;
    rewritten = true;
    test::writeFile(busy, mixed(300'000, 62));
    const timespec times[2] = {read.st_atim, read.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, busy.c_str(), times, 0), 0);
  });
  auto done = committer->commit();
  ASSERT_TRUE(done.has_value()) << done.error().description();
  ASSERT_TRUE(rewritten);
  EXPECT_TRUE(delegate.failed.empty());
  EXPECT_TRUE(delegate.itemsNotBackedUp.empty());

  TestDelegate next;
  runJob(next);
  EXPECT_TRUE(next.failed.empty());
  ASSERT_EQ(restoreCheck(folder, root), 0) << output;
}

TEST_F(BackupEndToEndTest, DataReadAgainBecauseItWasUnsettledIsTrustedFromThenOnThoughTheHeadStays) {
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN(source.path());
  // Files written just before the first walk are read again by the second,
  // which finds the same tree and keeps the head. What that read proved is
  // kept beside the head; without it every later walk would read the same
  // files once more until the folder changed.
  useLocalDestination();
  const fs::path root = source.path() / "Fresh";
  fs::create_directories(root);
  test::writeFile(root / "fresh.bin", mixed(200'000, 70));
  test::writeFile(root / "fresh.txt", "fresh\n");
  // Dated in the future: its change time alone tells when it was written.
  test::writeFile(root / "future.txt", "future\n");
  const timespec future[2] = {{4'102'444'800, 0}, {4'102'444'800, 0}};  // 2100-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "future.txt").c_str(), future, 0), 0);
  const std::string folder = addFolder(root);
  const Date written = Date::now();
  const double later = 4 * SettledData::kSlackSeconds;
  std::vector<int> reads;
  std::vector<std::size_t> headChanges;
  for (double offset : {0.0, later, 2 * later, 3 * later}) {
    TestDelegate delegate;
    auto committer = makeCommitter(delegate);
    committer->setCommitDateForTesting([&written, offset] { return written.addingSeconds(offset); });
    int readsNow = 0;
    committer->setAfterReadForTesting([&readsNow](const std::string&) { ++readsNow; });
    auto done = committer->commit();
    ASSERT_TRUE(done.has_value()) << done.error().description();
    reads.push_back(readsNow);
    headChanges.push_back(delegate.heads.size());
  }
  // First walk: the three files. Second: all again, unsettled when first
  // read; the same tree, so the head stays. Then nothing is read.
  EXPECT_EQ(reads, (std::vector<int>{3, 3, 0, 0}));
  EXPECT_EQ(headChanges, (std::vector<std::size_t>{1, 0, 0, 0}));
  ASSERT_EQ(restoreCheck(folder, root), 0) << output;
}

// A file torn by a writer during its read: one write() that began before
// the read stamped the file's times once and was still copying, so size,
// mtime and ctime agree before and after the read while the data read is
// neither version. The read hook rewrites the file at its size and puts its
// mtime back; the walks' lstat reports the ctime it had when read, as that
// write's stamp. The walk that read it started half a second after that
// stamp, so its data is not settled. Whatever the backup after it does,
// the next complete backup must read the file again:
//   - it stops after a checkpoint, before reaching the file;
//   - it skips the file (its lstat fails) and commits because another file
//     changed;
//   - it skips the file, finds the same tree and keeps the head, having read
//     another unsettled file again.
TEST_F(BackupEndToEndTest, ATornFileIsHealedByTheNextCompleteBackupWhateverTheBackupsBetweenDid) {
  enum class Between { kStopsAfterACheckpoint, kSkipsItAndCommits, kSkipsItAndKeepsTheHead };
  struct Case {
    const char* name;
    Between between;
  } cases[] = {{"StopsAfterACheckpoint", Between::kStopsAfterACheckpoint},
               {"SkipsItAndCommits", Between::kSkipsItAndCommits},
               {"SkipsItAndKeepsTheHead", Between::kSkipsItAndKeepsTheHead}};
  useLocalDestination();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = source.path() / c.name;
    fs::create_directories(root);
    const fs::path busy = root / "zz busy.db";  // the walk's last entry
    test::writeFile(busy, mixed(300'000, 60));
    test::writeFile(root / "a.txt", "a\n");
    test::writeFile(root / "quiet.txt", "quiet\n");
    const std::string folder = addFolder(root);
    TestDelegate first;
    runJob(first);

    ::usleep(20000);
    test::writeFile(busy, mixed(300'000, 61));
    test::writeFile(root / "fresh.txt", "fresh\n");
    struct stat read {};
    ASSERT_EQ(::lstat(busy.c_str(), &read), 0);
    const Date stamped = Date::fromMillis(read.st_ctim.tv_sec * 1000 + read.st_ctim.tv_nsec / 1'000'000);
    const std::string busyPath = busy.string();
    const auto asRead = [busyPath, read](const char* path, struct stat* st) {
      const int r = ::lstat(path, st);
      if (r == 0 && busyPath == path) st->st_ctim = read.st_ctim;
      return r;
    };
    {
      TestDelegate tearing;
      auto committer = makeCommitter(tearing);
      committer->setCommitDateForTesting([stamped] { return stamped.addingSeconds(0.5); });
      committer->setLstatForTesting(asRead);
      bool rewritten = false;
      committer->setAfterReadForTesting([&](const std::string& path) {
        if (rewritten || path != busyPath) return;
        rewritten = true;
        test::writeFile(busy, mixed(300'000, 62));
        const timespec times[2] = {read.st_atim, read.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, busy.c_str(), times, 0), 0);
      });
      auto done = committer->commit();
      ASSERT_TRUE(done.has_value()) << done.error().description();
      ASSERT_TRUE(rewritten);
    }
    {
      TestDelegate between;
      auto committer = makeCommitter(between);
      committer->setCommitDateForTesting([stamped] { return stamped.addingSeconds(60); });
      if (c.between != Between::kSkipsItAndKeepsTheHead) test::writeFile(root / "a.txt", "a changed\n");
      if (c.between == Between::kStopsAfterACheckpoint) {
        committer->setLstatForTesting(asRead);
        committer->setCheckpointThresholdsForTesting(UINT64_MAX, -1);  // after every entry
        between.stopAfterHeadChange = true;
        (void)committer->commit();
        EXPECT_EQ(between.heads.size(), 1u) << "no checkpoint before the stop";
      } else {
        committer->setLstatForTesting([busyPath, asRead](const char* path, struct stat* st) {
          if (busyPath == path) {
            errno = ENOENT;
            return -1;
          }
          return asRead(path, st);
        });
        auto done = committer->commit();
        ASSERT_TRUE(done.has_value()) << done.error().description();
        EXPECT_EQ(between.heads.size(), c.between == Between::kSkipsItAndCommits ? 1u : 0u);
      }
    }
    TestDelegate next;
    auto committer = makeCommitter(next);
    committer->setCommitDateForTesting([stamped] { return stamped.addingSeconds(120); });
    committer->setLstatForTesting(asRead);
    auto done = committer->commit();
    ASSERT_TRUE(done.has_value()) << done.error().description();
    EXPECT_TRUE(next.failed.empty());
    EXPECT_EQ(restoreCheck(folder, root), 0) << output;
  }
}

// A file rewritten at its size with its mtime put back, as tools that keep
// times do (touch -d, rsync -t, tar), changed its ctime: the next backup
// reads it.
TEST_F(BackupEndToEndTest, AFileRewrittenAtItsSizeWithItsMtimeSetBackIsReadByTheNextBackup) {
  useLocalDestination();
  const fs::path root = source.path() / "Kept";
  fs::create_directories(root);
  test::writeFile(root / "doc.txt", mixed(50'000, 80, 5'000));
  test::writeFile(root / "other.txt", "other\n");
  const std::string folder = addFolder(root);
  auto settledJob = [&] {
    TestDelegate delegate;
    auto committer = makeCommitter(delegate);
    const Date walkStart = Date::now().addingSeconds(2 * SettledData::kSlackSeconds);
    committer->setCommitDateForTesting([walkStart] { return walkStart; });
    auto done = committer->commit();
    ASSERT_TRUE(done.has_value()) << done.error().description();
    EXPECT_TRUE(delegate.failed.empty());
  };
  settledJob();
  const FileVersion before = FileVersion::of(root / "doc.txt");
  ::usleep(20000);
  FileVersion{mixed(50'000, 81, 5'000), before.st}.restore(root / "doc.txt");
  settledJob();
  ASSERT_EQ(restoreCheck(folder, root), 0) << output;
}

// A program that writes a file through a shared mapping changes its bytes
// without moving its size or times (a write to a page still dirty sets none),
// and one that holds it open for writing may do the same through the
// mapping it takes later. A file read while such a writer exists is read
// again by the next backup, until a backup reads it with no writer: on tmpfs
// and on the disk file system of the scratch folder (ext4 here). On tmpfs
// it is read by every backup after that too (its times never vouch for its
// data there). The walks are dated well after the file's last change, so
// the change time alone would trust every read; the independent reader
// checks what was stored.
TEST_F(BackupEndToEndTest, AFileWithAWriterWhenReadIsReadAgainAndStoredWithItsLatestContentOnceTheWriterLetGo) {
  // Its rows on the scratch folder expect a disk, or tmpfs.
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN_BUT_ON_TMPFS(source.path());
  useLocalDestination();
  VOG_SKIP_WITHOUT_A_TMPFS_FOLDER();
  test::ScratchDir shm(test::tmpfsFolder());
  auto fileSystemName = endToEndFileSystemName;
  enum class Writer { kSharedMapping, kOpenForWriting };
  const std::size_t size = 64 * 1024;
  for (const fs::path& base : {shm.path(), source.path()}) {
    for (Writer writer : {Writer::kSharedMapping, Writer::kOpenForWriting}) {
      const std::string name =
          fileSystemName(base) + (writer == Writer::kSharedMapping ? " mapped" : " open for writing");
      SCOPED_TRACE(name);
      const fs::path root = base / name;
      fs::create_directories(root);
      const fs::path db = root / "data.db";
      test::writeFile(db, mixed(size, 100));
      test::writeFile(root / "other.txt", "other\n");
      const std::string folder = addFolder(root);

      const int fd = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      char* map = nullptr;
      if (writer == Writer::kSharedMapping) {
        void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(m, MAP_FAILED);
        map = static_cast<char*>(m);
        ::close(fd);  // the mapping keeps the file open for writing
      }
      auto write = [&](std::uint32_t seed) {
        const std::string bytes = mixed(size, seed, 4096);
        if (map != nullptr) {
          std::memcpy(map, bytes.data(), size);
        } else {
          ASSERT_EQ(::pwrite(fd, bytes.data(), size, 0), static_cast<ssize_t>(size));
        }
      };
      auto letGo = [&] {
        if (map != nullptr) {
          ASSERT_EQ(::munmap(map, size), 0);
          map = nullptr;
        } else {
          ::close(fd);
        }
      };
      write(101);
      // On tmpfs other.txt is read by every backup too.
      const bool everyTime = fileSystemName(base) == "tmpfs";
      const std::uint64_t others = everyTime ? 6 : 0;
      EXPECT_EQ(readsOf(db), 1);
      EXPECT_EQ(readsOf(db), 1) << "read while a writer held it, not read again";
      EXPECT_EQ(walked.estimated, size + others);
      // Written through the mapping now, the bytes move no time on either
      // file system: its pages are still dirty.
      if (writer == Writer::kSharedMapping) write(102);
      letGo();
      EXPECT_EQ(readsOf(db), 1);
      EXPECT_EQ(walked.estimated, size + others);
      EXPECT_EQ(restoreCheck(folder, root), 0) << output;
      EXPECT_EQ(readsOf(db), everyTime ? 1 : 0) << "read with no writer, yet not trusted";
      EXPECT_EQ(walked.estimated, everyTime ? size + others : 0u);
      EXPECT_EQ(restoreCheck(folder, root), 0) << output;
      // Emptied: the next rows' estimates hold their own folders' files.
      fs::remove(db);
      fs::remove(root / "other.txt");
    }
  }
}

// A program that maps a file shared and changes its first and last page as
// `a[i] += 1` on a mapped array does (each page read before it is written),
// or that maps it with MAP_POPULATE first, then lets go. On tmpfs a read
// fault maps a page writable at once, so no time of the file moves; on a
// disk file system the write fault moves them.
void addToFirstAndLastPageThroughAMapping(const fs::path& path, bool populate) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const auto size = static_cast<std::size_t>(st.st_size);
  void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd, 0);
  ::close(fd);
  ASSERT_NE(m, MAP_FAILED);
  auto* bytes = static_cast<volatile unsigned char*>(m);
  for (const std::size_t page : {std::size_t{0}, (size - 1) / 4096 * 4096}) {
    for (std::size_t i = page; i < std::min(size, page + 4096); ++i) bytes[i] = bytes[i] + 1;
  }
  ASSERT_EQ(::munmap(m, size), 0);
}

// Where a write through a mapping need not move a file's times (tmpfs), a
// file's data is never taken over on them: every backup reads it, and a
// change made without a time moving is stored by the next one. On the
// scratch folder's disk file system the times tell, and a settled file is
// not read again. Walks are dated well after every change, so that the
// change time alone would trust every read.
TEST_F(BackupEndToEndTest, AMappedChangeThatMovedNoTimeOnTmpfsIsStoredByTheNextBackup) {
  // Its rows on the scratch folder expect a disk, or tmpfs.
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN_BUT_ON_TMPFS(source.path());
  useLocalDestination();
  VOG_SKIP_WITHOUT_A_TMPFS_FOLDER();
  test::ScratchDir shm(test::tmpfsFolder());
  struct statfs sourceFs {};
  ASSERT_EQ(::statfs(source.path().c_str(), &sourceFs), 0);
  const bool sourceOnTmpfs = sourceFs.f_type == TMPFS_MAGIC;
  struct Case {
    const char* name;
    fs::path base;
    bool populate;
    bool everyTime;
  } cases[] = {
      {"tmpfs, each page read before it is written", shm.path(), false, true},
      {"tmpfs, mapped with MAP_POPULATE", shm.path(), true, true},
      {"disk, each page read before it is written", source.path(), false, sourceOnTmpfs},
  };
  const std::size_t size = 64 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = c.base / c.name;
    const fs::path db = root / "data.db";
    test::writeFile(db, mixed(size, 110));
    test::writeFile(root / "other.txt", "other\n");
    const std::string folder = addFolder(root);
    EXPECT_EQ(readsOf(db), 1);
    EXPECT_EQ(readsOf(db), c.everyTime ? 1 : 0);
    EXPECT_EQ(walked.estimated, c.everyTime ? size + 6 : 0u);
    const struct stat before = test::lstatOf(db);
    addToFirstAndLastPageThroughAMapping(db, c.populate);
    if (c.everyTime) {
      const struct stat after = test::lstatOf(db);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "a time moved: the test shows nothing";
      EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "a time moved: the test shows nothing";
    }
    EXPECT_EQ(readsOf(db), 1);
    if (c.everyTime) {
      // The estimate listed both as unchanged; read, the file's data had
      // changed: a changed file for the user, and the other one alone
      // unchanged, read again.
      EXPECT_EQ(walked.readAgain.count(), 2u) << walked.readAgain.description();
      EXPECT_EQ(walked.readAgainFound.changedCount(), 1u) << walked.readAgainFound.description();
      EXPECT_EQ(walked.readAgainFound.changedBytes(), size);
      const std::vector<FilesReadAgain::Item> unchanged{
          {(root / "other.txt").string(),
           std::string(RereadReason::phrase(RereadReason::kTimesMissWrites, WriterVisibility::Cause::kTmpfs))}};
      EXPECT_EQ(walked.readAgainFound.firstItems(), unchanged) << walked.readAgainFound.description();
      EXPECT_EQ(walked.readAgainFound.count(), 1u);
    } else {
      EXPECT_EQ(walked.readAgainFound, FilesReadAgain()) << walked.readAgainFound.description();
    }
    EXPECT_EQ(restoreCheck(folder, root), 0) << output;
    // Emptied: the next rows' estimates hold their own folders' files.
    fs::remove(db);
    fs::remove(root / "other.txt");
  }
}

// The same writer during a backup's read, once the file's first chunk is
// stored and before its last page is read: the copy holds the first page
// old and the last page new. On tmpfs no time moved, and the next backup
// reads the file again and stores what is on disk. On a disk file system
// the times moved while the file was read, so the same backup reads it
// again. One chunk worker and a 32 MiB file keep the reader well short of
// the last page when the first chunk is stored.
TEST_F(BackupEndToEndTest, AFileMappedAndChangedDuringItsReadOnTmpfsIsStoredWholeByTheNextBackup) {
  // Its rows on the scratch folder expect a disk, or tmpfs.
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN_BUT_ON_TMPFS(source.path());
  useLocalDestination();
  VOG_SKIP_WITHOUT_A_TMPFS_FOLDER();
  test::ScratchDir shm(test::tmpfsFolder());
  struct statfs sourceFs {};
  ASSERT_EQ(::statfs(source.path().c_str(), &sourceFs), 0);
  const std::size_t size = std::size_t{32} << 20;
  for (const fs::path& base : {shm.path(), source.path()}) {
    const bool onTmpfs = base == shm.path() || sourceFs.f_type == TMPFS_MAGIC;
    SCOPED_TRACE(base.string());
    const fs::path root = base / "torn";
    const fs::path db = root / "data.db";
    test::writeFile(db, mixed(size, 120));
    const std::string folder = addFolder(root);
    auto reads = [&](bool writeDuringTheRead) {
      return readsOf(db, 2, [&](Committer& committer, TestDelegate& delegate) {
        committer.setWorkerCountForTesting(1);
        delegate.onTransferred = [&](std::uint64_t bytes) {
          if (bytes == 0 || !writeDuringTheRead) return;
          writeDuringTheRead = false;
          addToFirstAndLastPageThroughAMapping(db, false);
        };
      });
    };
    if (onTmpfs) {
      EXPECT_EQ(reads(true), 1);
      EXPECT_NE(restoreCheck(folder, root), 0) << "the copy is not torn: the test shows nothing";
      EXPECT_EQ(reads(false), 1);
    } else {
      EXPECT_EQ(reads(true), 2);
    }
    EXPECT_EQ(restoreCheck(folder, root), 0) << output;
    // Read by every backup where it is: not by the next rows'.
    fs::remove(db);
  }
}

// An overlay answers as its upper layer. With it on tmpfs, the writer of
// the last review: a shared mapping (its descriptor closed) written while a
// backup reads the file, then written again on the page still dirty, moves
// no time, and the overlay's lease does not see the mapping; every backup
// reads the file, so the next one stores the last bytes. So it does where a
// disk folder was mounted on the upper layer's path after the overlay: the
// path no longer leads to the layer. With the upper layer on the scratch
// folder's disk (also in a folder whose name overlayfs escapes), a settled
// file is not read again. Needs root to mount; skips otherwise.
TEST_F(BackupEndToEndTest, OnAnOverlayWhoseUpperLayerIsTmpfsEveryBackupReadsTheFile) {
  useLocalDestination();
  VOG_SKIP_WITHOUT_A_TMPFS_FOLDER();
  test::ScratchDir shm(test::tmpfsFolder());
  struct statfs sourceFs {};
  ASSERT_EQ(::statfs(source.path().c_str(), &sourceFs), 0);
  const bool sourceOnTmpfs = sourceFs.f_type == TMPFS_MAGIC;
  using Cause = WriterVisibility::Cause;
  struct Case {
    const char* name;
    fs::path lowerBase;
    fs::path upperBase;
    bool everyTime;
    Cause cause = Cause::kOverlayOnTmpfs;
    const char* upperName = "upper";
    bool covered = false;
  } cases[] = {
      {"all layers on tmpfs", shm.path(), shm.path(), true},
      {"lower layer on disk, upper on tmpfs", source.path(), shm.path(), true},
      {"upper layer on disk", shm.path(), source.path(), sourceOnTmpfs},
      {"upper layer on disk, named with a comma and a backslash", shm.path(), source.path(), sourceOnTmpfs,
       Cause::kOverlayOnTmpfs, "up,per\\"},
      {"upper layer on tmpfs, its path covered by a disk folder mounted later", source.path(), shm.path(), true,
       Cause::kOverlayUpperPathNewer, "upper", true},
  };
  const std::size_t size = 64 * 1024;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    const fs::path upper = c.upperBase / (c.upperName + tag);
    const fs::path work = c.upperBase / ("work" + tag);
    const fs::path root = scratch.path() / ("merged" + tag);
    for (const fs::path& dir : {c.lowerBase / ("lower" + tag), upper, work, root}) fs::create_directories(dir);
    auto mount = test::ScratchMount::overlay(c.lowerBase / ("lower" + tag), upper, work, root);
    if (!mount) GTEST_SKIP() << mount.error().description();
    std::unique_ptr<test::ScratchMount> cover;
    if (c.covered) {
      const fs::path diskFolder = scratch.path() / ("cover" + tag);
      fs::create_directories(diskFolder);
      auto bound = test::ScratchMount::bind(diskFolder, upper);
      ASSERT_TRUE(bound) << bound.error().description();
      cover = std::move(*bound);
    }
    const fs::path db = root / "data.db";
    test::writeFile(db, mixed(size, 130));
    const std::string folder = addFolder(root);
    if (!c.everyTime) {
      EXPECT_EQ(readsOf(db), 1);
      EXPECT_EQ(readsOf(db), 0);
      continue;
    }
    const int fd = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(m, MAP_FAILED);
    const std::string b = mixed(size, 131, 4096);
    std::memcpy(m, b.data(), size);
    EXPECT_EQ(readsOf(db), 1);
    const std::string c2 = mixed(size, 132, 4096);
    std::memcpy(m, c2.data(), size);
    ASSERT_EQ(::munmap(m, size), 0);
    EXPECT_EQ(readsOf(db), 1);
    EXPECT_EQ(restoreCheck(folder, root), 0) << output;
    EXPECT_EQ(readsOf(db), 1);
    // Why, in words that name what is known of the overlay.
    EXPECT_EQ(walked.readAgain.reasonsText(), RereadReason::phrase(RereadReason::kTimesMissWrites, c.cause));
    // Read by every backup where it is: not by the next rows'.
    fs::remove(db);
  }
}

// A file stored while another program had it mapped writable, and a folder
// kept unread because it was renamed away during a walk, are read again by
// the next backup even when this computer's settled record is lost: the
// commit lists them, and without the record the next walk trusts the tree
// as of its parent's date except for what the commit lists. Meanwhile the
// writer changes the file through the mapping, which moves none of its
// times (its pages are still dirty), and lets go.
TEST_F(BackupEndToEndTest, WhatAWalkLeftUntrustedIsReadAgainWhenTheSettledRecordIsLost) {
  // Its rows on the scratch folder expect a disk, or tmpfs.
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN_BUT_ON_TMPFS(source.path());
  useLocalDestination();
  VOG_SKIP_WITHOUT_A_TMPFS_FOLDER();
  test::ScratchDir shm(test::tmpfsFolder());
  const std::size_t size = 64 * 1024;
  const fs::path settledRecords =
      fs::path(UserLibrary::vogCachePath()) / test::kTargetUUID / kEndToEndComputer / "settled";
  for (const fs::path& base : {shm.path(), source.path()}) {
    for (const bool renamedAway : {false, true}) {
      const std::string name =
          endToEndFileSystemName(base) + (renamedAway ? " folder renamed away" : " stored with a writer");
      SCOPED_TRACE(name);
      const fs::path root = base / name;
      const fs::path sub = root / "sub";
      const fs::path db = sub / "data.db";
      fs::create_directories(sub);
      test::writeFile(db, mixed(size, 200));
      test::writeFile(root / "a.txt", "a");
      const std::string folder = addFolder(root);

      // Walks dated ahead, so that every file read is settled by its times.
      std::function<void(const std::string&)> afterRead;
      auto reads = [&] {
        const int count = readsOf(db, 4, {}, afterRead);
        // Neither is a file that could not be backed up.
        EXPECT_TRUE(walked.itemsNotBackedUp.empty());
        return count;
      };
      EXPECT_EQ(reads(), 1);

      const int fd = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ASSERT_NE(m, MAP_FAILED);
      ::close(fd);  // the mapping keeps the file open for writing
      auto write = [&](std::uint32_t seed) {
        const std::string bytes = mixed(size, seed, 4096);
        std::memcpy(m, bytes.data(), size);
      };
      write(201);
      EXPECT_EQ(reads(), 1) << "changed, and read with the writer present";
      // Listed, and no failure: the independent reader compares it as any
      // other entry.
      EXPECT_EQ(restoreCheck(folder, root), 0) << output;
      if (renamedAway) {
        // The next walk reads a.txt, and meanwhile the folder goes away:
        // the walk keeps it as it was, unread.
        test::writeFile(root / "a.txt", "a changed");
        const fs::path away = base / (name + " away");
        afterRead = [&](const std::string& path) {
          if (path == (root / "a.txt").string()) fs::rename(sub, away);
        };
        EXPECT_EQ(reads(), 0);
        afterRead = nullptr;
        fs::rename(away, sub);
      }
      fs::remove_all(settledRecords);
      struct stat before {};
      ASSERT_EQ(::stat(db.c_str(), &before), 0);
      write(202);
      ASSERT_EQ(::munmap(m, size), 0);
      struct stat after {};
      ASSERT_EQ(::stat(db.c_str(), &after), 0);
      // Where the kernel wrote the dirty pages back meanwhile (it does when
      // other programs dirty many), this write faulted them anew and moved
      // the file's times: then it is read as changed, not as untrusted.
      const auto same = [](const timespec& x, const timespec& y) {
        return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
      };
      const bool timesMoved = !same(before.st_mtim, after.st_mtim) || !same(before.st_ctim, after.st_ctim);
      EXPECT_EQ(reads(), 1) << "trusted without the record";
      // Why, as the commit says without the record.
      const std::string why(RereadReason::phrase(renamedAway ? RereadReason::kNotReached : RereadReason::kWriterSeen));
      // On tmpfs every file is read every time, for that reason of its own.
      const bool everyTime = endToEndFileSystemName(base) == "tmpfs";
      std::vector<FilesReadAgain::Item> expected;
      if (everyTime) {
        const std::string_view onTmpfs =
            RereadReason::phrase(RereadReason::kTimesMissWrites, WriterVisibility::Cause::kTmpfs);
        expected.emplace_back((root / "a.txt").string(), std::string(onTmpfs));
      }
      if (!timesMoved) expected.emplace_back(db.string(), why);
      // In the order of the folder's entries, which a rename back may change.
      std::vector<FilesReadAgain::Item> items = walked.readAgain.firstItems();
      const auto byPath = [](const FilesReadAgain::Item& a, const FilesReadAgain::Item& b) { return a.path < b.path; };
      std::ranges::sort(items, byPath);
      std::ranges::sort(expected, byPath);
      EXPECT_EQ(items, expected) << walked.readAgain.description() << (timesMoved ? " (the write moved its times)" : "");
      EXPECT_EQ(restoreCheck(folder, root), 0) << output;
      EXPECT_EQ(reads(), everyTime ? 1 : 0) << "read with no writer, yet not trusted";
      // Every job backs up every row's folder: an emptied one adds nothing
      // to the next rows' files read again (a tmpfs row's would).
      fs::remove_all(sub);
      fs::remove(root / "a.txt");
    }
  }
}

// A walk that reads an unchanged file again and finds a writer present
// does not keep the old head for the same tree: the old head does not list
// the file, and without this computer's record it would be trusted as of
// the old head's parent's date.
TEST_F(BackupEndToEndTest, AnUnchangedFileReadWithAWriterPresentIsListedThoughTheTreeIsTheSame) {
  useLocalDestination();
  const fs::path root = source.path() / "Unchanged";
  const fs::path db = root / "data.db";
  test::writeFile(db, mixed(50'000, 300));
  test::writeFile(root / "other.txt", "other\n");
  addFolder(root);
  const double ahead = 4;  // settling slacks
  EXPECT_EQ(readsOf(db, ahead), 1);
  // Rewritten, and read by a walk that starts at once: not settled.
  test::writeFile(db, mixed(50'000, 301));
  EXPECT_EQ(readsOf(db, 0), 1);
  const int writer = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(readsOf(db, ahead), 1);
  EXPECT_EQ(walked.heads, 1u) << "the old head was kept";
  ::close(writer);
  fs::remove_all(fs::path(UserLibrary::vogCachePath()) / test::kTargetUUID / kEndToEndComputer / "settled");
  EXPECT_EQ(readsOf(db, ahead), 1) << "trusted without the record";
  const FilesReadAgain::Item listed{db.string(), std::string(RereadReason::phrase(RereadReason::kWriterSeen))};
  EXPECT_NE(std::ranges::find(walked.readAgain.firstItems(), listed), walked.readAgain.firstItems().end())
      << walked.readAgain.description();
}

// Once a file stored with a writer present is read with none, the head no
// longer lists it: a walk that reads it clean and finds the same tree makes
// a commit without it rather than keep the head that lists it. Else a later
// backup that has lost this computer's record would read it again and say
// it was open for writing, about a program that let go backups before.
TEST_F(BackupEndToEndTest, AFileReadCleanOnceItsWriterLetGoIsNoLongerListedByTheHead) {
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN(source.path());
  useLocalDestination();
  const fs::path root = source.path() / "Let go";
  const fs::path db = root / "data.db";
  test::writeFile(db, mixed(50'000, 310));
  test::writeFile(root / "other.txt", "other\n");
  addFolder(root);
  const double ahead = 4;  // settling slacks
  EXPECT_EQ(readsOf(db, ahead), 1);
  // Rewritten, and read by a walk that starts at once: not settled.
  test::writeFile(db, mixed(50'000, 311));
  EXPECT_EQ(readsOf(db, 0), 1);
  const int writer = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(readsOf(db, ahead), 1);
  EXPECT_EQ(walked.heads, 1u);
  ::close(writer);
  EXPECT_EQ(readsOf(db, ahead), 1) << "stored with a writer present, yet not read again";
  EXPECT_EQ(walked.heads, 1u) << "the head that lists the file as written by another program was kept";
  EXPECT_EQ(readsOf(db, ahead), 0);
  fs::remove_all(fs::path(UserLibrary::vogCachePath()) / test::kTargetUUID / kEndToEndComputer / "settled");
  EXPECT_EQ(readsOf(db, ahead), 0) << "read again without the record: " << walked.readAgain.description();
  EXPECT_TRUE(walked.readAgain.empty()) << walked.readAgain.description();
}

// The walk that reads such a file clean may keep its settled record and
// still leave the head where it was: its head write fails (here every write
// of the destination from the read on), or it is killed after the record.
// The record then trusts the file while the head still lists it as written
// by another program: the next walk reads it again and moves the head to a
// commit without it, which a backup that has lost the record then believes.
TEST_F(BackupEndToEndTest, AFileReadCleanByAWalkThatCouldNotMoveTheHeadIsReadAgainUntilAHeadNoLongerListsIt) {
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN(source.path());
  useLocalDestination();
  const fs::path root = source.path() / "Let go, head kept";
  const fs::path db = root / "data.db";
  test::writeFile(db, mixed(50'000, 320));
  test::writeFile(root / "other.txt", "other\n");
  addFolder(root);
  const double ahead = 4;  // settling slacks
  EXPECT_EQ(readsOf(db, ahead), 1);
  const int writer = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  test::writeFile(db, mixed(50'000, 321));
  EXPECT_EQ(readsOf(db, ahead), 1);
  EXPECT_EQ(walked.heads, 1u);
  ::close(writer);

  // Read clean; from then on every write of the destination fails.
  TestDelegate failing;
  {
    auto committer = makeCommitter(failing);
    const Date walkStart = Date::now().addingSeconds(ahead * SettledData::kSlackSeconds);
    committer->setCommitDateForTesting([walkStart] { return walkStart; });
    int reads = 0;
    committer->setAfterReadForTesting([&](const std::string& path) {
      if (path != db.string()) return;
      ++reads;
      remote->failEveryCall(test::LocalRemoteFS::Operation::WriteData,
                            Error("LocalRemoteFSErrorDomain", -1, "the disk is full (the test)"));
    });
    (void)committer->commit();
    EXPECT_EQ(reads, 1);
  }
  remote->clearFaults();
  EXPECT_TRUE(failing.heads.empty()) << "the head moved";
  ASSERT_FALSE(failing.failed.empty()) << "the folder whose head could not move did not fail";
  const fs::path records = fs::path(UserLibrary::vogCachePath()) / test::kTargetUUID / kEndToEndComputer / "settled";
  std::string record;
  for (const auto& entry : fs::directory_iterator(records)) record += test::readText(entry.path());
  ASSERT_EQ(record.find("untrusted"), std::string::npos) << "the walk kept no record that trusts the file: " << record;

  EXPECT_EQ(readsOf(db, ahead), 1) << "the head lists the file as written by another program, yet it was not read";
  EXPECT_EQ(walked.heads, 1u) << "the head that lists the file was kept";
  EXPECT_EQ(readsOf(db, ahead), 0);
  EXPECT_EQ(walked.heads, 0u);
  fs::remove_all(records);
  EXPECT_EQ(readsOf(db, ahead), 0) << "read again without the record: " << walked.readAgain.description();
}

// A file that the estimate listed as unchanged, to be read again (on tmpfs
// every file is), and that changes before the walk reads it is read as a
// changed file: the backup counts it as changed, not as neither, and as
// many files are counted as the estimate listed. Here one is appended to
// between the estimate and the walk.
TEST_F(BackupEndToEndTest, AFileListedToBeReadAgainThatChangesAfterTheEstimateCountsAsChanged) {
  useLocalDestination();
  VOG_SKIP_WITHOUT_A_TMPFS_FOLDER();
  test::ScratchDir shm(test::tmpfsFolder());
  const fs::path root = shm / "appended";
  const fs::path grown = root / "b grown.txt";
  test::writeFile(root / "a same.txt", "the same\n");
  test::writeFile(grown, "before the estimate\n");
  test::writeFile(root / "c same.txt", "the same too\n");
  const std::string folder = addFolder(root);
  const double ahead = 4;  // settling slacks: tmpfs is why they are read
  EXPECT_EQ(readsOf(grown, ahead), 1);
  const auto appendAfterTheEstimate = [&](Committer&, TestDelegate& delegate) {
    delegate.onStatus = [&](const std::string& status) {
      if (!status.starts_with("Backing up ")) return;
      std::ofstream(grown, std::ios::app) << "after the estimate\n";
    };
  };
  EXPECT_EQ(readsOf(grown, ahead, appendAfterTheEstimate), 1);
  EXPECT_EQ(walked.readAgain.count(), 3u) << walked.readAgain.description();
  EXPECT_EQ(walked.readAgainFound.count(), 2u) << walked.readAgainFound.description();
  EXPECT_EQ(walked.readAgainFound.changedCount(), 1u) << walked.readAgainFound.description();
  for (const FilesReadAgain::Item& item : walked.readAgainFound.firstItems()) {
    EXPECT_NE(item.path, grown.string()) << walked.readAgainFound.description();
  }
  EXPECT_EQ(restoreCheck(folder, root), 0) << output;
}

// A commit is dated when it is stored, so that nothing in it is newer than
// its date: here a file is rewritten during the walk (from the read hook of
// the file before it) and the walk lasts ten seconds by the test's clock.
// What the next backup trusts is still dated by the walk's start: the file
// rewritten during the walk is read again.
TEST_F(BackupEndToEndTest, ACommitIsDatedWhenStoredAndItsWalksStartStaysWhatTheNextBackupTrusts) {
  useLocalDestination();
  const fs::path root = source.path() / "Dated";
  fs::create_directories(root);
  test::writeFile(root / "a first.bin", mixed(100'000, 90));
  const fs::path later = root / "b later.txt";
  test::writeFile(later, "before the walk\n");
  const std::string folder = addFolder(root);
  double offset = 0;
  const std::string firstPath = (root / "a first.bin").string();
  int laterReads = 0;
  auto job = [&](bool rewriteDuringTheWalk) {
    TestDelegate delegate;
    auto committer = makeCommitter(delegate);
    committer->setCommitDateForTesting([&offset] { return Date::now().addingSeconds(offset); });
    committer->setAfterReadForTesting([&](const std::string& path) {
      if (path == later.string()) ++laterReads;
      if (path != firstPath || !rewriteDuringTheWalk) return;
      test::writeFile(later, "written during the walk\n");
      offset = 10;
    });
    auto done = committer->commit();
    ASSERT_TRUE(done.has_value()) << done.error().description();
    EXPECT_TRUE(delegate.failed.empty());
  };
  job(true);
  ASSERT_EQ(restoreCheck(folder, root), 0) << output;
  struct stat st {};
  ASSERT_EQ(::lstat(later.c_str(), &st), 0);
  const std::int64_t changedMillis = st.st_ctim.tv_sec * 1000 + st.st_ctim.tv_nsec / 1'000'000;
  ASSERT_TRUE(report["date"].is_number_integer()) << report.dump();
  EXPECT_GE(report["date"].get<std::int64_t>(), changedMillis);
  laterReads = 0;
  job(false);
  EXPECT_EQ(laterReads, 1);
  ASSERT_EQ(restoreCheck(folder, root), 0) << output;
}

TEST_F(BackupEndToEndTest, APauseBeforeTheThirdChunkRestartsTheFileWithoutStoringAChunkTwice) {
  // The same one-file folder backed up twice into fresh destinations, once
  // without and once with the pause: the stores must be the same.
  test::writeFile(source.path() / "twelve MB mixed", mixed(12'000'000, 3));
  const auto ends = chunkEnds(source.path() / "twelve MB mixed");
  ASSERT_GE(ends.size(), 4u);

  std::uint64_t writesWithoutPause = 0;
  {
    test::ScratchDir otherDestination;
    remote = std::make_shared<test::LocalRemoteFS>(otherDestination.path());
    test::LocalTargetConnection::installAsConnectionMaker(remote);
    target = test::makeTarget("http://127.0.0.1/vogbackups", test::kTargetUUID);
    provision();
    addFolder(source.path());
    remote->resetCallCounts();
    TestDelegate delegate;
    runJob(delegate);
    writesWithoutPause = remote->callCount(Op::WriteData);
    test::LocalTargetConnection::uninstallConnectionMaker();
  }
  test::ScratchLibrary freshLibrary;  // no cached object lists or salt from the first run
  useLocalDestination();
  const std::string folder = addFolder(source.path());
  remote->resetCallCounts();
  TestDelegate delegate;
  delegate.pauseAtTransferred = ends[1];  // two chunks stored: the next question precedes the third
  runJob(delegate);
  EXPECT_TRUE(delegate.pausedOnce);
  EXPECT_LT(delegate.pausedAtTransferred, ends[2]) << "the pause came after the third chunk";
  EXPECT_EQ(remote->callCount(Op::WriteData), writesWithoutPause);
  ASSERT_EQ(restoreCheck(folder, source.path()), 0) << output;
  EXPECT_EQ(report["complete"], true);
}

// Every file under root by its relative path, with its bytes.
std::map<std::string, std::string> filesUnder(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[fs::relative(e.path(), root).string()] = bytes.str();
  }
  return files;
}

void replaceContents(const fs::path& dir, const fs::path& from) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  fs::copy(from, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

TEST_F(BackupEndToEndTest, ObjectsPacksAndCommitsAreTheSameWithOneChunkWorkerAndWithMany) {
  useLocalDestination();
  makeTree(source.path());
  // Many small files (one chunk each, read ahead several at a time) with
  // subfolders between them, whose files come first in walk order.
  for (int i = 0; i < 240; ++i) {
    const fs::path dir = source.path() / "many" / fmt::format("group {:02}", i / 40);
    if (i % 40 == 0) fs::create_directories(dir / "sub");
    test::writeFile(dir / fmt::format("file {:03}", i),
                    mixed(static_cast<std::size_t>(i) * 997 % 90'000, 100 + i, 7'000));
    if (i % 13 == 0) test::writeFile(dir / "sub" / fmt::format("inner {:03}", i), mixed(5'000 + i, 500 + i));
  }
  test::writeFile(source.path() / "many" / "large between", mixed(7'000'000, 9));
  const std::string folder = addFolder(source.path());

  // Both jobs start from the same destination and library: the same salt,
  // keys and folder, nothing cached.
  const fs::path pristineDestination = scratch.path() / "pristine destination";
  const fs::path pristineLibrary = scratch.path() / "pristine library";
  fs::copy(destination.path(), pristineDestination, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::copy(library.path(), pristineLibrary, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

  const unsigned many = std::max(4u, std::thread::hardware_concurrency());
  std::map<std::string, std::string> stored[2];
  std::uint64_t transferred[2] = {};
  std::vector<std::string> heads[2];
  for (int run = 0; run < 2; ++run) {
    if (run == 1) {
      replaceContents(destination.path(), pristineDestination);
      replaceContents(library.path(), pristineLibrary);
    }
    TestDelegate delegate;
    auto committer = makeCommitter(delegate);
    committer->setClockForTesting([] { return 1000.0; }, [](double) {});
    committer->setCommitDateForTesting([] { return Date::fromMillis(1'760'000'000'000); });
    committer->setWorkerCountForTesting(run == 0 ? 1 : many);
    // Checkpoints on the way, decided by the progress reported so far.
    committer->setCheckpointThresholdsForTesting(3'000'000, 1e9);
    auto done = committer->commit();
    ASSERT_TRUE(done.has_value()) << done.error().description();
    ASSERT_TRUE(delegate.failed.empty()) << delegate.failed.front();
    EXPECT_GT(delegate.heads.size(), 1u) << "no checkpoint was stored";
    transferred[run] = delegate.transferred;
    heads[run] = delegate.heads;
    // The head-move journal is named and dated by the wall clock; everything
    // else must match.
    stored[run] = filesUnder(destination.path());
    std::erase_if(stored[run], [](const auto& file) { return file.first.find("/refs/logs/") != std::string::npos; });
  }
  EXPECT_EQ(transferred[0], transferred[1]);
  EXPECT_EQ(heads[0], heads[1]) << "checkpoints and the final commit differ";
  std::vector<std::string> differing;
  for (const auto& [path, bytes] : stored[0]) {
    auto other = stored[1].find(path);
    if (other == stored[1].end() || other->second != bytes) differing.push_back(path);
  }
  for (const auto& [path, bytes] : stored[1]) {
    if (!stored[0].contains(path)) differing.push_back(path);
  }
  EXPECT_TRUE(differing.empty()) << fmt::format("{} workers stored differently: {}", many,
                                                fmt::join(differing, ", "));
  std::size_t objects = 0;
  for (const auto& [path, bytes] : stored[0]) objects += path.find("/objects/") != std::string::npos;
  EXPECT_GT(objects, 5u) << "the jobs stored too little to compare";

  // And what they stored restores to the source.
  ASSERT_EQ(restoreCheck(folder, source.path()), 0) << output;
  EXPECT_EQ(report["complete"], true);
}

// A backup set deleted at the destination, then its folder set up there
// again: the next job stores every object again, whatever this computer's
// caches said was stored, and the independent check restores it.
void BackupEndToEndTest::setUpAgainAfterTheSetWasDeleted(std::initializer_list<SetUpAgainCase> cases) {
  // A job that reads the object list afresh does not wait for listings here.
  ::setenv("VOG_TEST_ENFORCE_PAUSE_MS", "0", 1);
  int round = 0;
  for (const SetUpAgainCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (!useMotoDestination()) VOG_SKIP_FOR_MISSING_PEER("moto_server did not start");
    const fs::path root = source.path() / fmt::format("round{}", ++round);
    // Stored alone (too large for a pack), and packed.
    test::writeFile(root / "large", mixed(3'000'000, 40 + round));
    test::writeFile(root / "small.txt", "small\n");
    const std::string folder = addFolder(root);
    TestDelegate first;
    runJob(first);
    ASSERT_EQ(restoreCheck(folder, root), 0) << output;
    ASSERT_FALSE(report["standaloneObjects"].empty());
    const fs::path caches = fs::path(UserLibrary::vogCachePath()) / test::kTargetUUID / kEndToEndComputer;
    ASSERT_TRUE(fs::exists(caches / "targetobjectset.dat"));

    VogSalt salt(target, kEndToEndComputer);
    auto known = salt.saltWithTargetConnectionDelegate(nullptr);
    ASSERT_TRUE(known.has_value()) << known.error().description();
    if (c.deletedHere) {
      VOG_ASSERT_OK(BackupSetDeleter(target, kEndToEndComputer).deleteMatchingObjects());
    } else {
      auto connection = target.newConnection();
      VOG_ASSERT_OK(connection);
      VOG_ASSERT_OK((*connection)->deleteObjectsForComputerUUID(kEndToEndComputer, nullptr));
    }
    // Set up again as the main application does: the salt this computer
    // knows, else a new one.
    if (c.saltBy == SaltBy::SetUp) {
      auto again = salt.saltWithTargetConnectionDelegate(nullptr);
      if (!again && again.error().code() == ErrorCode::NotFound)
        again = salt.createSaltWithTargetConnectionDelegate(nullptr);
      ASSERT_TRUE(again.has_value()) << again.error().description();
    } else if (c.saltBy == SaltBy::Elsewhere) {
      auto connection = target.newConnection();
      VOG_ASSERT_OK(connection);
      VOG_ASSERT_OK((*connection)->setSaltData(*known, kEndToEndComputer, nullptr));
      ASSERT_TRUE(fs::exists(caches / "targetobjectset.dat"));
    }
    test::Provisioner::FolderSpec spec;
    spec.localPath = root.string();
    if (c.sameUUID) spec.bucketUUID = folder;
    auto again = test::Provisioner(target, kEndToEndComputer).createFolder(spec, kEndToEndPassword);
    ASSERT_TRUE(again.has_value()) << again.error().description();
    const std::string newFolder = *again->bucketUUID();
    const fs::path record = caches / "backedupfolders.txt";
    if (c.record == Record::Gone) fs::remove(record);
    if (c.record == Record::Damaged) test::writeFile(record, std::string(300, '\xff'));

    TestDelegate second;
    auto committer = makeCommitter(second);
    auto done = committer->commit();
    // The folder set up again under a new UUID is its path backed up: the
    // old UUID is not told as a folder that will no longer be backed up.
    ASSERT_TRUE(done.has_value()) << done.error().description();
    EXPECT_TRUE(second.failed.empty());
    EXPECT_EQ(second.succeeded, std::vector<std::string>{newFolder});
    ASSERT_EQ(restoreCheck(newFolder, root), 0) << output;
    EXPECT_EQ(report["complete"], true);
    EXPECT_EQ(test::readText(record).find(folder), c.sameUUID ? 0u : std::string::npos);
    TestDelegate third;
    runJob(third);
    EXPECT_EQ(third.succeeded, std::vector<std::string>{newFolder});
    fs::remove_all(fs::path(UserLibrary::vogCachePath()) / test::kTargetUUID);
  }
  ::unsetenv("VOG_TEST_ENFORCE_PAUSE_MS");
}

// Deleted by this computer (its caches go with the set) or elsewhere (they
// stay: the job finds the salt gone, or a folder it backed up without its
// head), set up under a new UUID or the old one, with the salt put back by
// the set-up, by the job or by another process. Under a new UUID the first
// job also says, once, that the old folder went with the set. Each test
// holds a few rounds of three jobs: on a loaded machine all of them together
// took close to an entry's time-out.
TEST_F(BackupEndToEndTest, AFolderSetUpAgainAfterItsBackupSetWasDeletedHereIsStoredWhole) {
  setUpAgainAfterTheSetWasDeleted({
      {"deleted here, new UUID", true, false, SaltBy::SetUp},
      {"deleted here, same UUID", true, true, SaltBy::SetUp},
  });
}

TEST_F(BackupEndToEndTest, AFolderSetUpAgainWhoseSaltTheSetUpPutBackIsStoredWhole) {
  setUpAgainAfterTheSetWasDeleted({
      {"deleted elsewhere, same UUID, salt put back by the set-up", false, true, SaltBy::SetUp},
      {"deleted elsewhere, new UUID, salt put back by the set-up", false, false, SaltBy::SetUp},
  });
}

TEST_F(BackupEndToEndTest, AFolderSetUpAgainWhoseSaltTheJobPutBackIsStoredWhole) {
  setUpAgainAfterTheSetWasDeleted({
      {"deleted elsewhere, same UUID, salt put back by the job", false, true, SaltBy::Job},
      {"deleted elsewhere, new UUID, salt put back by the job", false, false, SaltBy::Job},
      {"deleted elsewhere, same UUID, salt put back by the job, no record", false, true, SaltBy::Job, Record::Gone},
  });
}

TEST_F(BackupEndToEndTest, AFolderSetUpAgainWhoseSaltAnotherProcessPutBackIsStoredWhole) {
  setUpAgainAfterTheSetWasDeleted({
      {"deleted elsewhere, same UUID, salt put back elsewhere, no record", false, true, SaltBy::Elsewhere,
       Record::Gone},
      {"deleted elsewhere, new UUID, salt put back elsewhere, record damaged", false, false, SaltBy::Elsewhere,
       Record::Damaged},
      {"deleted elsewhere, same UUID, salt put back elsewhere, record kept", false, true, SaltBy::Elsewhere},
  });
}

}  // namespace
}  // namespace vog
