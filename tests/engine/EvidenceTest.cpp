// What faults on the way can fake deletes nothing and sends nothing again:
// moto behind the fault front (tests/support/s3_fault_proxy.py), judged by
// the independent reader after each faulty job and after the next honest
// backup. Three tables: the validate job on a new machine (no local packs)
// where a pack's index answers 404 once or always and every read of the
// pack brings the same damaged copy; a bucket whose answers say its objects
// are encrypted with a KMS key (ETags that are no MD5s, in listings too),
// counting the objects sent again after a cut-short first backup, an added
// folder and a lost cache; a server that shows new objects only after a few
// reads, counting the waits.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "engine/CommitterFaultFixture.h"

namespace vog {
namespace {

// One enforce job (validation, then the budget's phase) without real waits.
Result<void> runEvidenceEnforceJob(const Target& target, RecordingOwner& owner) {
  owner.succeeded.clear();
  owner.failed.clear();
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

// The fault front before moto, a folder of the test's own, and what the
// server holds read straight from moto.
class EvidenceFixture : public CommitterS3FaultProxyTest {
 protected:
  void useEvidenceBucket(const std::string& name) {
    bucket = name;
    ASSERT_NO_FATAL_FAILURE(useBucket(bucket));
    direct.emplace(test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto->port(), bucket)));
    VOG_ASSERT_OK(direct->setSecret("secret", {}));
    const test::Provisioner provisioner(*target, test::kComputerUUID);
    VOG_ASSERT_OK(provisioner.ensureSalt());
    VOG_ASSERT_OK(provisioner.storeEncryptionPassword(kCommitterPassword));
    owner.agreeToRetries = true;
  }
  // A folder of that name at `source`, as it holds now.
  void addFolder(const fs::path& source, const std::string& name, std::optional<Bucket>& folder) {
    const test::Provisioner provisioner(*target, test::kComputerUUID);
    test::Provisioner::FolderSpec spec;
    spec.localPath = source.string();
    spec.bucketName = name;
    auto made = provisioner.createFolder(spec, kCommitterPassword);
    ASSERT_TRUE(made.has_value()) << made.error().description();
    folder = std::move(*made);
  }
  // The head of the folder as moto holds it ("" for none).
  std::string headAtMoto(const Bucket& folder) {
    auto data = (*direct->s3())
                    ->dataAtPath(fmt::format("/{}/{}/bucketdata/{}/refs/heads/master", bucket, test::kComputerUUID,
                                             *folder.bucketUUID()),
                                 nullptr);
    return data ? std::string(data->begin(), data->end()) : std::string();
  }
  // The independent reader's verdict on the folder's head ("" when it
  // restores the source).
  std::string readerSays(const Bucket& folder, const fs::path& source) {
    std::string output;
    return restoreCheckAtMoto(moto->port(), bucket, *folder.bucketUUID(), source, &output) == 0 ? std::string()
                                                                                                : output;
  }
  // This computer as a new machine: no cache of any kind, nothing known of
  // the server's digests.
  void loseTheCache() {
    fs::remove_all(library.cache());
    DigestTrust::forgetForTesting();
  }
  // No local copy of any pack or index (the salt's copy stays).
  void loseThePackCache() {
    fs::remove_all(library.cache() / target->targetUUID() / test::kComputerUUID / "packsets");
    DigestTrust::forgetForTesting();
  }

  RecordingOwner owner;
  std::string bucket;
  std::optional<Target> direct;
};

// ---- validation on a new machine --------------------------------------------

struct ValidateRow {
  const char* name;
  const char* set;       // "blobs" or "trees"
  int indexNotFound;     // how many reads of the index answer 404
  bool jobSucceeds;      // only the commits and trees unread fail the job
};
void PrintTo(const ValidateRow& row, std::ostream* os) { *os << row.name; }

class EvidenceValidateTest : public EvidenceFixture, public ::testing::WithParamInterface<ValidateRow> {};

// A folder backed up once; on a new machine (no local packs) the validate
// job meets an index that answers 404 (once, or always) and a pack every
// read of which brings the same damaged copy under the ETag of the whole
// stored pack.
// Nothing is deleted and no head moves: the damage was on the way. Where
// the index answers again, the blobs need no read and validation passes;
// where the trees cannot be read, validation leaves the folder as it is and
// the budget step, which cannot mark what they reach, fails with the words
// of the damage; where the blobs pack can be read neither by its index nor
// by its bytes, its objects count as missing this time, which is only
// recorded (a rewrite needs the same objects missing again after a
// backup), and the budget step, which drops no commit for them, goes on.
// The reader restores after the job and after the next honest backup.
TEST_P(EvidenceValidateTest, AFaultOnTheWayDeletesNothingAndMovesNoHead) {
  const ValidateRow& row = GetParam();
  static int runs = 0;
  ASSERT_NO_FATAL_FAILURE(useEvidenceBucket(fmt::format("evidence-validate-{}", ++runs)));
  const fs::path source = scratch.path() / "Docs";
  for (const char* name : {"a.txt", "b.txt", "c.txt", "sub/d.txt"}) test::writeFile(source / name, std::string(name));
  std::optional<Bucket> made;
  ASSERT_NO_FATAL_FAILURE(addFolder(source, "Docs", made));
  const Bucket& folder = *made;
  VOG_ASSERT_OK(runBackupJob(*target, owner));
  const std::string head = headAtMoto(folder);
  ASSERT_FALSE(head.empty());

  loseThePackCache();
  const std::string set = fmt::format("{}-{}/[0-9a-f]{{40}}", *folder.bucketUUID(), row.set);
  proxy->faultsServed();
  proxy->setRules(
      {{{"method", "GET"}, {"path", set + "\\.index$"}, {"fault", "not_found"}, {"times", row.indexNotFound}},
       {{"method", "GET"}, {"path", set + "\\.pack$"}, {"fault", "flip_byte"}, {"times", 1000000}}});
  auto job = runEvidenceEnforceJob(*target, owner);
  EXPECT_EQ(proxy->requestsMatching("DELETE", "."), 0);
  const auto served = proxy->faultsServed();
  proxy->setRules(nlohmann::json::array());
  EXPECT_GE(served.count("not_found") ? served.at("not_found") : 0, 1);
  EXPECT_EQ(headAtMoto(folder), head);
  if (row.jobSucceeds) {
    VOG_EXPECT_OK(job);
  } else {
    ASSERT_FALSE(job.has_value());
    // The trees: the job says what could not be read, and deletes nothing.
    EXPECT_TRUE(job.error().isErrorWithDomain("BudgetEnforcerErrorDomain", -14)) << job.error().description();
    EXPECT_NE(job.error().description().find("damaged on the way"), std::string::npos) << job.error().description();
  }
  EXPECT_EQ(readerSays(folder, source), "");

  test::writeFile(source / "e.txt", "e");
  VOG_ASSERT_OK(runBackupJob(*target, owner));
  EXPECT_EQ(readerSays(folder, source), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, EvidenceValidateTest,
                         ::testing::Values(ValidateRow{"BlobsIndexNotFoundOncePackDamaged", "blobs", 1, true},
                                           ValidateRow{"BlobsIndexNotFoundAlwaysPackDamaged", "blobs", 1000000, true},
                                           ValidateRow{"TreesIndexNotFoundOncePackDamaged", "trees", 1, false},
                                           ValidateRow{"TreesIndexNotFoundAlwaysPackDamaged", "trees", 1000000, false}),
                         [](const ::testing::TestParamInfo<ValidateRow>& info) {
                           return std::string(info.param.name);
                         });

// ---- a bucket that encrypts with a KMS key -----------------------------------

struct KMSRow {
  const char* name;
  enum class Case { CutShortFirstBackup, AddedFolder, LostCache } what;
  bool kms;  // else the control: a bucket whose ETags are MD5s
};
void PrintTo(const KMSRow& row, std::ostream* os) { *os << row.name; }

class EvidenceKMSTest : public EvidenceFixture, public ::testing::WithParamInterface<KMSRow> {};

constexpr int kKMSObjects = 8;
const std::string kObjectPuts = "/objects/[0-9a-f]{40}$";

// Every answer of the bucket says its object is encrypted with a KMS key:
// ETags that are no MD5s, in listings too (S3 checked each write's
// Content-MD5). What the listing shows is judged by its size there, so an
// object stored whole is never sent again: after a first backup cut short
// before its head, for a folder added later that holds the same files, and
// after the cache is lost. Each job's object writes are counted.
TEST_P(EvidenceKMSTest, NothingStoredWholeIsSentAgain) {
  using Case = KMSRow::Case;
  const KMSRow& row = GetParam();
  static int runs = 0;
  ASSERT_NO_FATAL_FAILURE(useEvidenceBucket(fmt::format("evidence-kms-{}", ++runs)));
  nlohmann::json kms = nlohmann::json::array();
  if (row.kms) {
    kms.push_back(nlohmann::json{{"path", "."}, {"fault", "etag_kms"}, {"times", 1000000}, {"in_listings", true}});
  }
  const fs::path source = scratch.path() / "Docs";
  for (int i = 0; i < kKMSObjects; ++i) {
    test::writeFile(source / fmt::format("large{}.bin", i), test::noiseBytes(300'000, 100 + i, 0));
  }
  test::writeFile(source / "small.txt", "small");
  std::optional<Bucket> made;
  ASSERT_NO_FATAL_FAILURE(addFolder(source, "Docs", made));
  const Bucket& docs = *made;

  // The first job, which stores every object.
  nlohmann::json first = kms;
  if (row.what == Case::CutShortFirstBackup) {
    first.insert(
        first.begin(),
        nlohmann::json{{"method", "PUT"}, {"path", "/refs/heads/master$"}, {"fault", "forbidden"}, {"times", 1000000}});
  }
  proxy->setRules(first);
  proxy->faultsServed();
  auto job1 = runBackupJob(*target, owner);
  EXPECT_EQ(job1.has_value(), row.what != Case::CutShortFirstBackup);
  const int sentFirst = proxy->requestsMatching("PUT", kObjectPuts);
  EXPECT_EQ(sentFirst, kKMSObjects);
  if (row.kms) {
    EXPECT_FALSE(DigestTrust::digestsAreOfTheBytes(*target)) << "a KMS answer says the ETags are no MD5s";
  }

  // The next job.
  const fs::path added = scratch.path() / "Added";
  std::optional<Bucket> addedFolder;
  if (row.what == Case::AddedFolder) {
    fs::create_directories(added);
    for (int i = 0; i < kKMSObjects; ++i) {
      fs::copy_file(source / fmt::format("large{}.bin", i), added / fmt::format("copy{}.bin", i));
    }
    ASSERT_NO_FATAL_FAILURE(addFolder(added, "Added", addedFolder));
  }
  if (row.what == Case::LostCache) {
    test::writeFile(source / "later.txt", "later");
    loseTheCache();
  }
  proxy->setRules(kms);
  proxy->faultsServed();
  VOG_ASSERT_OK(runBackupJob(*target, owner));
  const int sentNext = proxy->requestsMatching("PUT", kObjectPuts);
  EXPECT_EQ(sentNext, 0) << "objects stored whole were sent again";
  std::cout << "[ figures  ] " << row.name << ": object writes " << sentFirst << " in the first job, " << sentNext
            << " in the next\n";
  EXPECT_EQ(readerSays(docs, source), "");
  if (addedFolder) {
    EXPECT_EQ(readerSays(*addedFolder, added), "");
  }

  // The next honest backup.
  test::writeFile(source / "honest.txt", "honest");
  VOG_ASSERT_OK(runBackupJob(*target, owner));
  EXPECT_EQ(proxy->requestsMatching("PUT", kObjectPuts), 0);
  EXPECT_EQ(readerSays(docs, source), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, EvidenceKMSTest,
                         ::testing::Values(KMSRow{"KMSFirstBackupCutShort", KMSRow::Case::CutShortFirstBackup, true},
                                           KMSRow{"KMSAddedFolder", KMSRow::Case::AddedFolder, true},
                                           KMSRow{"KMSLostCache", KMSRow::Case::LostCache, true},
                                           KMSRow{"ControlFirstBackupCutShort", KMSRow::Case::CutShortFirstBackup,
                                                  false},
                                           KMSRow{"ControlAddedFolder", KMSRow::Case::AddedFolder, false},
                                           KMSRow{"ControlLostCache", KMSRow::Case::LostCache, false}),
                         [](const ::testing::TestParamInfo<KMSRow>& info) { return std::string(info.param.name); });

// ---- a server that shows new objects late ------------------------------------

struct LagRow {
  const char* name;
  const char* etag;  // the form of the server's ETags on writes
  bool damagedOne;   // one new object is stored damaged as well as late
};
void PrintTo(const LagRow& row, std::ostream* os) { *os << row.name; }

class EvidenceLagTest : public EvidenceFixture, public ::testing::WithParamInterface<LagRow> {};

constexpr int kLagObjects = 20;
// The waits for a write to show (WriteProof::kLatencyWaits), as the sleeper sees them.
bool isLatencyWait(double seconds) { return seconds >= 2; }

// Where a write's answer proves nothing (ETags that are no MD5s, or none),
// every new object is read back; this server shows one only at the fourth
// read. The 20 new objects of a backup are not each waited for in turn:
// they are proven together before the head moves, with one wait for all.
// One object stored damaged (and late) is found so then: the folder fails,
// its head stays, and the next backup writes that object again.
TEST_P(EvidenceLagTest, WritesShownLateAreProvenTogetherBeforeTheHeadMoves) {
  const LagRow& row = GetParam();
  static int runs = 0;
  ASSERT_NO_FATAL_FAILURE(useEvidenceBucket(fmt::format("evidence-lag-{}", ++runs)));
  const fs::path source = scratch.path() / "Docs";
  test::writeFile(source / "small.txt", "small");
  std::optional<Bucket> made;
  ASSERT_NO_FATAL_FAILURE(addFolder(source, "Docs", made));
  const Bucket& docs = *made;
  VOG_ASSERT_OK(runBackupJob(*target, owner));
  const std::string head = headAtMoto(docs);

  const auto folderTime = fs::last_write_time(source);
  for (int i = 0; i < kLagObjects; ++i) {
    test::writeFile(source / fmt::format("large{}.bin", i), test::noiseBytes(100'000, 200 + i, 0));
  }
  nlohmann::json lag = {{"method", "PUT"}, {"path", "."},      {"fault", "lag"},
                        {"reads", 3},      {"etag", row.etag}, {"times", 1000000}};
  nlohmann::json rules = nlohmann::json::array();
  if (row.damagedOne) {
    nlohmann::json damaged = lag;
    damaged["path"] = kObjectPuts;
    damaged["damage_body"] = true;
    damaged["times"] = 1;
    rules.push_back(damaged);
  }
  rules.push_back(lag);
  if (std::string_view(row.etag) == "not_md5") {
    rules.push_back(nlohmann::json{{"method", "GET"}, {"path", "."}, {"fault", "etag_not_md5"}, {"times", 1000000}});
  }
  proxy->setRules(rules);
  proxy->faultsServed();
  std::vector<double> pauses;
  RetryEngine::setSleeperForTesting([&pauses](double seconds) { pauses.push_back(seconds); });
  owner.headChanges.clear();
  auto job = runBackupJob(*target, owner);
  RetryEngine::setSleeperForTesting([](double) {});
  const int sent = proxy->requestsMatching("PUT", kObjectPuts);
  EXPECT_GE(proxy->faultsServed()["lag"], kLagObjects);
  proxy->setRules(nlohmann::json::array());
  std::vector<double> waits;
  std::ranges::copy_if(pauses, std::back_inserter(waits), isLatencyWait);
  const double waited = std::accumulate(waits.begin(), waits.end(), 0.0);
  std::cout << "[ figures  ] " << row.name << ": " << kLagObjects << " new objects, " << waits.size()
            << " waits for the server to show writes, " << waited << " s waited in all "
            << ::testing::PrintToString(waits) << "\n";
  // One round of waits for all the objects, and the few records written
  // one by one (the head, its read-back, the reflog entry that follows it):
  // not one round per object.
  EXPECT_EQ(sent, kLagObjects);
  EXPECT_LE(waited, 4 * (2 + 4 + 8)) << ::testing::PrintToString(waits);

  if (!row.damagedOne) {
    VOG_EXPECT_OK(job);
    EXPECT_EQ(owner.headChanges.size(), 1u);
    EXPECT_EQ(readerSays(docs, source), "");
    return;
  }
  ASSERT_FALSE(job.has_value());
  ASSERT_EQ(owner.failed.size(), 1u);
  EXPECT_NE(owner.failed[0].second.description().find("arrived damaged"), std::string::npos)
      << owner.failed[0].second.description();
  EXPECT_TRUE(owner.headChanges.empty());
  EXPECT_EQ(headAtMoto(docs), head);
  // The head still restores what it held.
  const auto newTime = fs::last_write_time(source);
  fs::last_write_time(source, folderTime);
  std::string excluded;
  for (int i = 0; i < kLagObjects; ++i) excluded += fmt::format(" --exclude large{}.bin", i);
  std::string output;
  EXPECT_EQ(restoreCheckAtMoto(moto->port(), bucket, *docs.bucketUUID(), source, &output, excluded), 0) << output;
  fs::last_write_time(source, newTime);
  // The next backup writes the damaged object again, and only it.
  VOG_ASSERT_OK(runBackupJob(*target, owner));
  EXPECT_EQ(proxy->requestsMatching("PUT", kObjectPuts), 1);
  EXPECT_EQ(readerSays(docs, source), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, EvidenceLagTest,
                         ::testing::Values(LagRow{"ETagsNoMD5s", "not_md5", false},
                                           LagRow{"ETagsMissing", "missing", false},
                                           LagRow{"OneObjectAlsoDamaged", "not_md5", true}),
                         [](const ::testing::TestParamInfo<LagRow>& info) { return std::string(info.param.name); });

// The lag rows' wall time with real waits, at a server that shows every
// write 10 s after it: run by hand for the figure
// (--gtest_also_run_disabled_tests).
TEST_F(EvidenceFixture, DISABLED_WallTimeOfABackupOfTwentyObjectsShownTenSecondsLate) {
  ASSERT_NO_FATAL_FAILURE(useEvidenceBucket("evidence-lag-wall-time"));
  const fs::path source = scratch.path() / "Docs";
  test::writeFile(source / "small.txt", "small");
  std::optional<Bucket> made;
  ASSERT_NO_FATAL_FAILURE(addFolder(source, "Docs", made));
  const Bucket& docs = *made;
  VOG_ASSERT_OK(runBackupJob(*target, owner));
  for (int i = 0; i < kLagObjects; ++i) {
    test::writeFile(source / fmt::format("large{}.bin", i), test::noiseBytes(100'000, 300 + i, 0));
  }
  proxy->setRules(
      {{{"method", "PUT"}, {"path", "."}, {"fault", "lag"}, {"seconds", 10}, {"etag", "not_md5"}, {"times", 1000000}},
       {{"method", "GET"}, {"path", "."}, {"fault", "etag_not_md5"}, {"times", 1000000}}});
  RetryEngine::setSleeperForTesting(nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto job = runBackupJob(*target, owner);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RetryEngine::setSleeperForTesting([](double) {});
  VOG_EXPECT_OK(job);
  std::cout << "[ figures  ] " << kLagObjects << " new objects shown 10 s late: the backup took " << seconds << " s\n";
  EXPECT_EQ(readerSays(docs, source), "");
}

}  // namespace
}  // namespace vog
