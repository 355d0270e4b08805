// The backup-set maintenance tools: BackupSet and BackupSetDeleter over the
// local-folder double with repositories made by real backups, and
// MissingRRSObjectFinder against a scripted S3 server (a lost
// reduced-redundancy object, listed but answering 405, is a fault no real
// server on loopback can show).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/BackupParamSet.h"
#include "engine/BackupSet.h"
#include "engine/BackedUpFolders.h"
#include "engine/BackupSetDeleter.h"
#include "engine/Committer.h"
#include "engine/MissingRRSObjectFinder.h"
#include "engine/MissingRRSObjectFinderDelegate.h"
#include "destinations/TargetConnection.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/StorageTestSupport.h"
#include "support/LocalTargetConnection.h"
#include "support/PeerProcess.h"
#include "support/Provisioner.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Two fixtures drive the maintenance tools end to end and judge them by what is left behind. The
// first provisions three computers under one target in a scratch folder, runs a real commit for
// one of them, and compares listings, password checks, sizes and deletions with the files on disk.
// The second hands a server process a script of answers and reads back its request log, so a test
// can assert the exact sequence of requests. Computers must be provisioned before a backup runs,
// and a script must be served before a finder is built, because the finder needs the server's
// port.
constexpr const char* kMaintenancePassword = "maintenance password";
constexpr const char* kComputerA = "AAAA0000-1111-2222-3333-444444444444";
constexpr const char* kComputerB = "BBBB0000-1111-2222-3333-444444444444";
constexpr const char* kComputerC = "CCCC0000-1111-2222-3333-444444444444";

// Lets a commit run unattended: it declines retries, gives the default pause answer and accepts
// each progress report without an error.
class QuietOwner : public CommitterDelegate {
 public:
  bool committerShouldRetryOnTransientError(Error&) override { return false; }
  Result<PauseAnswer> committerPauseRequested() override { return PauseAnswer{}; }
  Result<void> committerAddedToTotal(std::uint64_t) override { return {}; }
  Result<void> committerStatusMessageDidChange(const std::string&) override { return {}; }
  Result<void> committerAddedToTransferred(std::uint64_t, bool, std::optional<HTTPThrottle>*) override { return {}; }
  void committerSubtractedFromTransferred(std::uint64_t) override {}
  void headBlobKeyForBucket(const Bucket&, const std::optional<BlobKey>&, const BlobKey&, bool) override {}
  void headBlobKeyWasDeletedForBucket(const Bucket&) override {}
  void bucketCommitterDidSucceedForBucketUUID(const std::string&) override {}
  void bucketCommitterDidFailForBucketUUID(const std::string&, const Error&) override {}
};

class BackupSetTest : public ::testing::Test {
 protected:
  // The connection maker has to be in place before anything calls newConnection() on the target.
  // From then on the loopback URL is not contacted; its path, vogbackups, becomes a folder inside
  // the scratch destination.
  void SetUp() override {
    oldLogLevel = currentLogLevel();
    setLogLevel(LOG_LEVEL_ERROR);
    test::useInMemoryKeychain();
    fs::create_directories(destination.path());
    remote = std::make_shared<test::LocalRemoteFS>(destination.path());
    test::LocalTargetConnection::installAsConnectionMaker(remote);
    target = test::makeTarget("http://127.0.0.1/vogbackups", test::kTargetUUID);
  }
  // The connection maker and the log level outlive the fixture object, so both are put back;
  // otherwise a later test would get connections to this test's scratch folder.
  void TearDown() override {
    test::LocalTargetConnection::uninstallConnectionMaker();
    setLogLevel(static_cast<std::uint32_t>(oldLogLevel));
  }
  // Besides storing the secret and the password, this leaves a salt.dat in the computer's local
  // cache folder, even for a computer that never backs up. The deletion test relies on that for
  // computer B.
  void provision(const char* computer) {
    test::Provisioner p(target, computer);
    VOG_ASSERT_OK(p.storeTargetSecret("secret"));
    VOG_ASSERT_OK(p.storeEncryptionPassword(kMaintenancePassword));
    VOG_ASSERT_OK(p.ensureSalt());
  }
  // Computer A: information, a folder with one backup. B: information that
  // does not parse. C: only a salt.
  void makeThreeComputers() {
    provision(kComputerA);
    provision(kComputerB);
    provision(kComputerC);
    auto connection = target.newConnection();
    VOG_ASSERT_OK(connection);
    VOG_ASSERT_OK((*connection)->saveComputerInfo(UserAndComputer("alice", "studio").toXMLData(), kComputerA, nullptr));
    const std::string garbage = "not a property list";
    // Saving does not parse the bytes, so this succeeds; the damage shows only when the sets are
    // listed.
    VOG_ASSERT_OK((*connection)->saveComputerInfo(Bytes(garbage.begin(), garbage.end()), kComputerB, nullptr));
    // The temporary stream is destroyed at the semicolon, which flushes and closes the file before
    // any backup reads it.
    std::ofstream(source.path() / "file") << "backed up\n";
    test::Provisioner::FolderSpec spec;
    spec.localPath = source.path().string();
    // This only sets the folder up. There is no head commit until backUpA() runs, and the password
    // test depends on that gap.
    VOG_ASSERT_OK(test::Provisioner(target, kComputerA).createFolder(spec, kMaintenancePassword));
  }
  void backUpA() {
    QuietOwner owner;
    Committer committer(BackupParamSet(LOG_LEVEL_ERROR, target, std::string(kComputerA), false, false), owner);
    RepoClock clock;
    // Waits return at once, so a commit that sleeps costs the test no time. The clock must be set
    // before commit() is called.
    clock.sleep = [](std::chrono::milliseconds) {};
    committer.setRepoClockForTesting(clock);
    committer.setSupportsGlacierForTesting(false);
    auto done = committer.commit();
    // A fatal assertion returns from this helper only. The calling test carries on, so its later
    // failures may just follow from this one.
    ASSERT_TRUE(done.has_value()) << done.error().description();
  }

  // Members are destroyed in reverse order, so the fixture drops its hold on the remote before the
  // scratch folders go.
  test::ScratchLibrary library;
  test::ScratchDir destination;
  test::ScratchDir source;
  std::shared_ptr<test::LocalRemoteFS> remote;
  Target target = test::makeTarget("http://127.0.0.1/none");
  std::int32_t oldLogLevel = 0;
};

// A set whose information is damaged or absent must still be listed, with its UUID as the only
// label, or its owner could not find it to delete it.
TEST_F(BackupSetTest, ListsEveryComputerSortedWithWhateverInformationCouldBeRead) {
  makeThreeComputers();
  auto sets = BackupSet::allBackupSetsForTarget(target, nullptr);
  ASSERT_TRUE(sets.has_value()) << sets.error().description();
  ASSERT_EQ(sets->size(), 3u);
  EXPECT_EQ((*sets)[0].description(), fmt::format("studio : alice ({})", kComputerA));
  EXPECT_EQ((*sets)[1].description(), fmt::format("unknown computer : {}", kComputerB));
  EXPECT_EQ((*sets)[2].description(), fmt::format("unknown computer : {}", kComputerC));
  EXPECT_EQ((*sets)[0].userAndComputer()->userName(), "alice");
  EXPECT_FALSE((*sets)[1].userAndComputer().has_value());

  // An unreadable destination must be an error and not an empty list, which would look like a
  // target without backups. The fault hits every later listing, so it comes last; SetUp makes a
  // fresh remote for the next test.
  remote->failEveryCall(test::LocalRemoteFS::Operation::ContentsOfDirectory, Error("UnixErrorDomain", EIO, "io"));
  EXPECT_FALSE(BackupSet::allBackupSetsForTarget(target, nullptr).has_value());
}

TEST_F(BackupSetTest, ConfirmsThePasswordAgainstAHeadCommitAndReadsTheSizeSummary) {
  makeThreeComputers();
  BackupSet a(target, kComputerA, std::nullopt);
  // No head yet: nothing to check against, which is not a refusal.
  auto unchecked = a.confirmEncryptionKey(kMaintenancePassword, nullptr);
  ASSERT_TRUE(unchecked.has_value()) << unchecked.error().description();
  // The result has two layers: an error means the check failed, an empty optional means there was
  // nothing to check, and a date means the password was confirmed.
  EXPECT_FALSE(unchecked->has_value());
  EXPECT_TRUE(a.size().error().isErrorWithDomain("BackupSetErrorDomain", -2));
  EXPECT_EQ(a.size().error().description(), "sizes file not found");

  // Taken before the backup, with two seconds to spare in case the returned date is coarser than
  // this clock. A commit at 10.900 s reported as 10 s still passes against 8.900 s.
  const Date before = Date::fromMillis(Date::now().millisSince1970() - 2000);
  backUpA();
  auto confirmed = a.confirmEncryptionKey(kMaintenancePassword, nullptr);
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().description();
  ASSERT_TRUE(confirmed->has_value());
  EXPECT_GE((*confirmed)->millisSince1970(), before.millisSince1970());
  // Now that a head exists, a wrong password gives an error, not the empty optional seen before
  // the backup.
  EXPECT_FALSE(a.confirmEncryptionKey("not the password", nullptr).has_value());

  // The commit job wrote the summary; size() reads its total back, that one
  std::ifstream in(fmt::format("{}/{}/{}/totalsize.json", UserLibrary::vogCachePath(), target.targetUUID(), kComputerA));
  const json summary = json::parse(in);
  auto size = a.size();
  ASSERT_TRUE(size.has_value()) << size.error().description();
  EXPECT_EQ(*size, summary["totalSize"].get<std::uint64_t>());
  // (the estimate is written before the job stores anything) and a later one.
  std::ofstream(fmt::format("{}/{}/{}/totalsize.json", UserLibrary::vogCachePath(), target.targetUUID(), kComputerA))
      << R"({"totalSize": 12345678901})";
  // The total is above 2^32, so a size squeezed into 32 bits would come back as 3755744309. It
  // also shows that size() reads the file again and does not keep its earlier answer.
  EXPECT_EQ(a.size().value_or(0), 12345678901u);
}

TEST_F(BackupSetTest, DeletingABackupSetRemovesThatComputerOnly) {
  makeThreeComputers();
  backUpA();
  const fs::path root = destination.path() / "vogbackups";
  // Without this, the later check that the folder is gone could pass because it was never there.
  ASSERT_TRUE(fs::exists(root / kComputerA / "packsets"));
  // Everything this computer keeps about the set goes with it: the record
  // of the folders it backed up (no later job may miss them), the object
  // list, the salt and the sizes (a folder set up there again must store
  // everything).
  const fs::path cacheOfA = fs::path(UserLibrary::vogCachePath()) / target.targetUUID() / kComputerA;
  const fs::path cacheOfB = fs::path(UserLibrary::vogCachePath()) / target.targetUUID() / kComputerB;
  const fs::path record = BackedUpFolders::pathForTargetUUID(target.targetUUID(), kComputerA);
  for (const fs::path& kept : {record, cacheOfA / "targetobjectset.dat", cacheOfA / "salt.dat",
                               cacheOfA / "totalsize.json", cacheOfB / "salt.dat"}) {
    ASSERT_TRUE(fs::exists(kept)) << kept;
  }
  BackupSet a(target, kComputerA, std::nullopt);
  VOG_ASSERT_OK(a.deleteFromAWS());
  EXPECT_FALSE(fs::exists(root / kComputerA));
  // The whole cache folder must go, not just the files named above, while computer B's stays.
  EXPECT_FALSE(fs::exists(cacheOfA));
  EXPECT_TRUE(fs::exists(cacheOfB / "salt.dat"));
  EXPECT_TRUE(fs::exists(root / kComputerB));
  EXPECT_TRUE(fs::exists(root / kComputerC));

  // Folders that cannot be read stop the deleter before it deletes anything.
  remote->failEveryCall(test::LocalRemoteFS::Operation::ContentsOfDirectory, Error("UnixErrorDomain", EIO, "io"));
  BackupSetDeleter b(target, kComputerB);
  EXPECT_FALSE(b.deleteMatchingObjects().has_value());
  // Cleared so that the refusal below comes from the name and not from the injected fault.
  remote->clearFaults();
  EXPECT_TRUE(fs::exists(root / kComputerB));
  // Only a UUID names what goes.
  BackupSetDeleter bad(target, "..");
  // Joined to the target's path, ".." would name the folder above it, which holds every computer's
  // set.
  EXPECT_FALSE(bad.deleteS3Objects().has_value());
  EXPECT_TRUE(fs::exists(root / kComputerB));
  Error transient("UnixErrorDomain", ETIMEDOUT, "t");
  // A timeout counts as transient, and the deleter asks for another attempt, unlike QuietOwner.
  EXPECT_TRUE(b.targetConnectionShouldRetryOnTransientError(transient));
}

// Builds one scripted reply. json::object() makes empty headers serialise as {}, where a default
// json value would give null.
json answer(int status, std::string body = "") {
  return {{"status", status}, {"headers", json::object()}, {"body", std::move(body)}};
}

// Plays the user's side of pausing. Each question is counted first, then a refusal wins over
// pauses; with pausesLeft at 2 the answers are true, true, then false.
class PauseDelegate : public MissingRRSObjectFinderDelegate {
 public:
  Result<bool> missingRRSObjectFinderPauseRequested() override {
    ++questions;
    if (refuse) return fail("BackupWorkerErrorDomain", ErrorCode::AbortRequested, "abort requested");
    if (pausesLeft > 0) {
      --pausesLeft;
      return true;
    }
    return false;
  }
  int questions = 0;
  int pausesLeft = 0;
  bool refuse = false;
};

class MissingRRSObjectFinderTest : public ::testing::Test {
 protected:
  // Replaces the script, and starts the server on the first call only; later calls swap the file
  // under the running process. The old log is removed first, so requests() reports only what came
  // in under the current script.
  void serve(const json& answers) {
    fs::remove(scratch.path() / "log.jsonl");
    {
      std::ofstream out(scratch.path() / "script.json.new");
      // The number rises with each call, so two scripts with identical answers still differ. The
      // enclosing block closes the stream, so the file is complete before it is renamed.
      out << json{{"generation", ++generation}, {"answers", answers}}.dump();
    }
    // Renaming within one folder replaces the old script in a single step, so the running server
    // cannot read a half-written one.
    fs::rename(scratch.path() / "script.json.new", scratch.path() / "script.json");
    if (server) return;
    test::PeerOptions options;
    options.argv = {test::stdlibPython3(), (test::supportDir() / "s3_script_server.py").string(),
                    (scratch.path() / "script.json").string(), (scratch.path() / "log.jsonl").string()};
    auto started = test::PeerProcess::startWithReadyLine(options);
    ASSERT_TRUE(started.has_value()) << started.error().localizedDescription();
    server = std::move(*started);
  }
  // Query strings are cut off, so expectations need not spell out listing parameters. A log that
  // does not exist reads as no requests.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    std::ifstream in(scratch.path() / "log.jsonl");
    for (std::string line; std::getline(in, line);) {
      const json r = json::parse(line);
      std::string path = r["path"];
      out.push_back(r["method"].get<std::string>() + " " + path.substr(0, path.find('?')));
    }
    return out;
  }
  // Makes a single, final page: IsTruncated is false, so no second listing is called for. Keys go
  // in unescaped and must not contain XML special characters.
  static std::string listing(const std::vector<std::pair<std::string, std::string>>& objects) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>bkt</Name>";
    for (const auto& [key, storageClass] : objects) {
      body += fmt::format(
          "<Contents><Key>{}</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified><ETag>\"e\"</ETag>"
          "<Size>70000</Size><StorageClass>{}</StorageClass></Contents>",
          key, storageClass);
    }
    return body + "<IsTruncated>false</IsTruncated></ListBucketResult>";
  }

  test::ScratchDir scratch;
  std::unique_ptr<test::PeerProcess> server;
  int generation = 0;
};

// The answers are used in order: the listing, 200 for the object that is present, 405 for the lost
// one, 204 for its deletion. The standard object gets no HEAD at all.
TEST_F(MissingRRSObjectFinderTest, DeletesOnlyReducedRedundancyObjectsThatAreGone) {
  const std::string c = kComputerA;
  serve(json::array({answer(200, listing({{c + "/objects/standard", "STANDARD"},
                                          {c + "/objects/present", "REDUCED_REDUNDANCY"},
                                          {c + "/objects/lost", "REDUCED_REDUNDANCY"}})),
                     answer(200), answer(405), answer(204)}));
  PauseDelegate delegate;
  delegate.pausesLeft = 2;
  MissingRRSObjectFinder finder(fmt::format("http://127.0.0.1:{}", server->port()), "bkt", c, "AK", "SK", delegate);
  std::vector<double> sleeps;
  finder.setSleeperForTesting([&](double s) { sleeps.push_back(s); });
  auto done = finder.deleteMissingObjects();
  ASSERT_TRUE(done.has_value()) << done.error().description();
  const std::vector<std::string> expected = {"GET /bkt/", "HEAD /bkt/" + c + "/objects/present",
                                             "HEAD /bkt/" + c + "/objects/lost", "DELETE /bkt/" + c + "/objects/lost"};
  EXPECT_EQ(requests(), expected);
  EXPECT_EQ(delegate.questions, 3 + 2);  // one per object, two more while paused
  // Each "paused" answer leads to one sleep of a second and then the question again. The sleeper
  // records the waits instead of taking them.
  EXPECT_EQ(sleeps, (std::vector<double>{1.0, 1.0}));
}

TEST_F(MissingRRSObjectFinderTest, ARefusedPauseQuestionOrAFailedCheckEndsTheSearchWithoutDeleting) {
  const std::string c = kComputerA;
  const std::string page = listing({{c + "/objects/lost", "REDUCED_REDUNDANCY"}});
  PauseDelegate refusing;
  refusing.refuse = true;
  // The 405 and 204 are scripted although they should go unused: a search that ignored the refusal
  // would get as far as a DELETE, and the log would show it.
  serve(json::array({answer(200, page), answer(405), answer(204)}));
  MissingRRSObjectFinder stopped(fmt::format("http://127.0.0.1:{}", server->port()), "bkt", c, "AK", "SK", refusing);
  auto done = stopped.deleteMissingObjects();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().code(), ErrorCode::AbortRequested);
  // The listing comes before the first pause question, so it is the one request made.
  EXPECT_EQ(requests(), std::vector<std::string>{"GET /bkt/"});

  // A check that fails with anything but "not there" deletes nothing.
  PauseDelegate delegate;
  serve(json::array({answer(200, page), answer(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>"),
                     answer(204)}));
  MissingRRSObjectFinder denied(fmt::format("http://127.0.0.1:{}", server->port()), "bkt", c, "AK", "SK", delegate);
  EXPECT_FALSE(denied.deleteMissingObjects().has_value());
  for (const auto& r : requests()) EXPECT_FALSE(r.starts_with("DELETE")) << r;

  // A computer UUID that is not one never reaches the server.
  serve(json::array({answer(200, page)}));
  // A good listing is ready on the server, so the failure can only come from the check of the
  // UUID, and the empty log confirms it.
  MissingRRSObjectFinder bad(fmt::format("http://127.0.0.1:{}", server->port()), "bkt", "../x", "AK", "SK", delegate);
  EXPECT_FALSE(bad.deleteMissingObjects().has_value());
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace vog
