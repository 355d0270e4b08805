// Backups whose uploads arrive damaged, on every destination and in every
// form its answers take: a front before each service (the fault front
// before moto for S3, the provider fakes) damages an upload's body on the
// way and stores what arrived, answering with the service's own digest of
// it (or refusing it, where the upload carried a digest the service
// checks), as each service documents. One table: S3 with each form of ETag
// (the MD5, weak, none, one of an upload in parts, a 32-hex one that is no
// MD5, a KMS object's), Cloud Storage, Drive, Dropbox, OneDrive and Amazon
// Drive. Per row: an honest backup; one whose every upload arrives damaged
// once (each is written again and the backup is whole); one whose every
// upload arrives damaged every time (the folder fails, told so, and no
// damaged copy stays); an honest one. The independent reader judges what is
// stored after each.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/DigestTrust.h"
#include "destinations/S3RemoteFS.h"
#include "destinations/oauth/OAuthClientCredentials.h"
#include "engine/BackupParamSet.h"
#include "engine/Committer.h"
#include "groundwork/remote/WriteProof.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/Log.h"
#include "repository/StorageTestSupport.h"
#include "support/AmazonDriveFake.h"
#include "support/GoogleFakeServer.h"
#include "support/ProviderFake.h"
#include "support/Provisioner.h"
#include "support/RecordingCommitterDelegate.h"
#include "support/ResultAssertions.h"
#include "support/S3FaultProxy.h"
#include "support/TestData.h"
#include "support/TestFiles.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDamagedPassword = "damaged uploads";
constexpr const char* kDamagedComputer = "0DA0DA0D-1111-4222-8333-444444444444";
constexpr const char* kDamagedTarget = "0DA0DA0D-AAAA-4BBB-8CCC-DDDDDDDDDDDD";

enum class Service { S3, CloudStorage, Drive, Dropbox, OneDrive, AmazonDrive };
constexpr const char* kS3Refusal = "The Content-MD5 you specified did not match what we received.";

struct DamageRow {
  const char* name;
  Service service;
  // S3: the form of the ETags the server answers ("" for the MD5).
  std::string etag = {};
  // The service checks a digest the upload carries (S3's Content-MD5 for a
  // KMS object, Cloud Storage's md5Hash, Dropbox's content_hash): a damaged
  // upload is refused, not stored. False: it stores what arrived.
  bool serviceChecks = false;
  // What a folder whose every upload arrives damaged fails with: the
  // service's refusal where it checks, else the damaged write.
  const char* failure = "arrived damaged";
};
void PrintTo(const DamageRow& row, std::ostream* os) { *os << row.name; }

// One destination behind a front that can damage its uploads.
class DamagingDestination {
 public:
  virtual ~DamagingDestination() = default;
  virtual const Target& target() const = 0;
  // From now on every upload arrives damaged: only the first time each body
  // comes, or every time; or none.
  virtual void damageUploads(bool onceEach) = 0;
  virtual void stopDamage() = 0;
  // The uploads that arrived damaged (or were refused for it) so far.
  virtual int damaged() = 0;
  // Where the independent reader finds the stored files ("--local ..." or
  // "--s3 ..."), and the python3 it runs with.
  virtual std::string readerSource() = 0;
  virtual std::string readerPython() { return test::stdlibPython3(); }
};

// moto behind the S3 fault front.
class S3Destination final : public DamagingDestination {
 public:
  S3Destination(const DamageRow& row, std::string* missing) : row_(row) {
    moto_ = test::sharedMoto();
    if (moto_ == nullptr) {
      *missing = "moto_server did not start";
      return;
    }
    proxy_ = std::make_unique<test::S3FaultProxy>(moto_->port());
    if (!proxy_->started()) {
      *missing = proxy_->startError();
      return;
    }
    static int buckets = 0;
    bucket_ = fmt::format("damaged{}-{}", ::getpid(), ++buckets);
    target_ = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", proxy_->port(), bucket_), kDamagedTarget);
    stopDamage();
    auto ready = test::Provisioner(target_, kDamagedComputer).prepareS3Destination(bucket_, "secret", kDamagedPassword);
    EXPECT_TRUE(ready.has_value()) << ready.error().description();
  }
  const Target& target() const override { return target_; }
  void damageUploads(bool onceEach) override {
    nlohmann::json damage = {{"method", "PUT"},
                             {"path", "."},
                             {"fault", row_.serviceChecks ? "damage_body_checked" : "damage_body"},
                             {"times", 100000}};
    if (onceEach) damage["once_each"] = true;
    if (!row_.etag.empty()) damage["etag"] = row_.etag;
    nlohmann::json rules = readRules();
    rules.insert(rules.begin(), damage);
    proxy_->setRules(rules);
  }
  void stopDamage() override { proxy_->setRules(readRules()); }
  int damaged() override {
    auto served = proxy_->faultsServed();
    return served["damage_body"] + served["bad_digest"];
  }
  std::string readerSource() override { return fmt::format("--s3 http://127.0.0.1:{}", moto_->port()); }
  std::string readerPython() override { return "python3"; }  // the one with boto3
  test::S3FaultProxy& proxy() { return *proxy_; }
  // The path of a key in this destination's bucket.
  std::string path(std::string_view key) const { return fmt::format("/{}/{}", bucket_, key); }

 private:
  // Every answer in the row's form: writes' answers, and reads' where the
  // server answers them so too (a weak ETag, one that is no MD5, a KMS
  // object's); a missing or multipart-looking ETag only on the single PUT.
  nlohmann::json readRules() const {
    nlohmann::json rules = nlohmann::json::array();
    if (row_.etag.empty()) return rules;
    rules.push_back({{"method", "PUT"}, {"path", "."}, {"fault", "etag_" + row_.etag}, {"times", 100000}});
    if (row_.etag == "weak" || row_.etag == "not_md5" || row_.etag == "kms")
      rules.push_back({{"method", "GET"}, {"path", "."}, {"fault", "etag_" + row_.etag}, {"times", 100000}});
    return rules;
  }

  DamageRow row_;
  test::PeerProcess* moto_ = nullptr;
  std::unique_ptr<test::S3FaultProxy> proxy_;
  std::string bucket_;
  Target target_ = test::makeTarget("http://127.0.0.1/none");
};

// The fake Google services: Cloud Storage or Drive.
class GoogleDestination final : public DamagingDestination {
 public:
  GoogleDestination(const DamageRow& row, std::string* missing) : row_(row) {
    fake_ = test::GoogleFakeServer::shared(missing);
    if (fake_ == nullptr) return;
    static int folders = 0;
    const std::string name = fmt::format("damaged{}-{}", ::getpid(), ++folders);
    target_ =
        test::makeTarget(row.service == Service::Drive ? fmt::format("googledrive://someone@drive/{}", name)
                                                       : fmt::format("googlecloudstorage://someone@gcs/1/{}", name),
                         kDamagedTarget);
    auto ready = test::Provisioner(target_, kDamagedComputer).prepareDestination("secret", kDamagedPassword);
    EXPECT_TRUE(ready.has_value()) << ready.error().description();
    damagedBefore_ = fake_->stats().value("damaged", 0);
  }
  const Target& target() const override { return target_; }
  void damageUploads(bool onceEach) override {
    nlohmann::json damage = {{"match", "/upload/"}, {"count", 100000}, {"damage_body", true}};
    if (onceEach) damage["once_each"] = true;
    if (!row_.serviceChecks) damage["unchecked"] = true;
    fake_->fault(damage);
  }
  void stopDamage() override { fake_->control("clear_faults"); }
  int damaged() override { return fake_->stats().value("damaged", 0) - damagedBefore_; }
  std::string readerSource() override {
    if (row_.service == Service::CloudStorage)
      return fmt::format("--local {}", test::shellQuoted(fake_->storeRoot().string()));
    fs::remove_all(exported_.path() / "drive");
    fake_->control("drive_export", {{"dir", (exported_.path() / "drive").string()}});
    return fmt::format("--local {}", test::shellQuoted((exported_.path() / "drive").string()));
  }

 private:
  DamageRow row_;
  test::GoogleFakeServer* fake_ = nullptr;
  Target target_ = test::makeTarget("http://127.0.0.1/none");
  test::ScratchDir exported_;
  int damagedBefore_ = 0;
};

// The OneDrive and Dropbox fakes.
class FolderFakeDestination final : public DamagingDestination {
 public:
  FolderFakeDestination(const DamageRow& row, std::string* missing) : row_(row) {
    const bool oneDrive = row.service == Service::OneDrive;
    fake_ = test::ProviderFake::shared(
        oneDrive ? test::ProviderFake::Kind::OneDrive : test::ProviderFake::Kind::Dropbox, missing);
    if (fake_ == nullptr) return;
    fake_->reset();
    static int folders = 0;
    const std::string name = fmt::format("damaged{}-{}", ::getpid(), ++folders);
    target_ = test::makeTarget(
        oneDrive ? fmt::format("onedrive://onedrive/{}", name) : fmt::format("dropbox://dropbox/{}", name),
        kDamagedTarget);
    auto ready = test::Provisioner(target_, kDamagedComputer)
                     .prepareDestination(oneDrive ? "refresh-token" : "dropbox-token", kDamagedPassword);
    EXPECT_TRUE(ready.has_value()) << ready.error().description();
    damagedBefore_ = fake_->log().value("damaged", 0);
  }
  const Target& target() const override { return target_; }
  void damageUploads(bool onceEach) override {
    // OneDrive's uploads are PUTs (of a whole file, or of a session's
    // fragment); Dropbox's go to its upload calls.
    nlohmann::json damage = row_.service == Service::OneDrive
                                ? nlohmann::json{{"match", ""}, {"method", "PUT"}}
                                : nlohmann::json{{"match", "/2/files/upload"}, {"method", "POST"}};
    damage["count"] = 100000;
    damage["damage_body"] = true;
    if (onceEach) damage["once_each"] = true;
    if (!row_.serviceChecks) damage["unchecked"] = true;
    fake_->addFault(damage);
  }
  // Forgets the faults (and the request log).
  void stopDamage() override { fake_->reset(); }
  int damaged() override { return fake_->log().value("damaged", 0) - damagedBefore_; }
  std::string readerSource() override { return fmt::format("--local {}", test::shellQuoted(fake_->root().string())); }

 private:
  DamageRow row_;
  test::ProviderFake* fake_ = nullptr;
  Target target_ = test::makeTarget("http://127.0.0.1/none");
  int damagedBefore_ = 0;
};

// The Amazon Drive stand-in.
class AmazonDriveDestination final : public DamagingDestination {
 public:
  explicit AmazonDriveDestination(std::string* missing) {
    fake_ = test::AmazonDriveFake::shared();
    if (fake_ == nullptr) {
      *missing = "the Amazon Drive stand-in did not start";
      return;
    }
    fake_->install();
    auto ready = test::Provisioner(target_, kDamagedComputer).prepareDestination("refresh-token", kDamagedPassword);
    EXPECT_TRUE(ready.has_value()) << ready.error().description();
    damagedBefore_ = fake_->control("damaged").value("damaged", 0);
  }
  const Target& target() const override { return target_; }
  void damageUploads(bool onceEach) override {
    nlohmann::json faults = nlohmann::json::array();
    for (const char* method : {"POST", "PUT"}) {
      nlohmann::json damage = {
          {"method", method}, {"path", "^/cdproxy/nodes"}, {"times", 100000}, {"damageBody", true}};
      if (onceEach) damage["onceEach"] = true;
      faults.push_back(damage);
    }
    fake_->control("faults", {{"faults", faults}});
  }
  void stopDamage() override { fake_->control("clearfaults"); }
  int damaged() override { return fake_->control("damaged").value("damaged", 0) - damagedBefore_; }
  std::string readerSource() override {
    fs::remove_all(exported_.path() / "drive");
    fake_->control("export", {{"dir", (exported_.path() / "drive").string()}});
    return fmt::format("--local {}", test::shellQuoted((exported_.path() / "drive").string()));
  }

 private:
  test::AmazonDriveFake* fake_ = nullptr;
  Target target_ = test::makeTarget("amazondrive://me@drive.amazonaws.com/damaged", kDamagedTarget);
  test::ScratchDir exported_;
  int damagedBefore_ = 0;
};

std::unique_ptr<DamagingDestination> makeDestination(const DamageRow& row, std::string* missing) {
  switch (row.service) {
    case Service::S3: return std::make_unique<S3Destination>(row, missing);
    case Service::CloudStorage:
    case Service::Drive: return std::make_unique<GoogleDestination>(row, missing);
    case Service::Dropbox:
    case Service::OneDrive: return std::make_unique<FolderFakeDestination>(row, missing);
    case Service::AmazonDrive: return std::make_unique<AmazonDriveDestination>(missing);
  }
  return nullptr;
}

// A library, keychain and destination of each test's own, and repeats that
// do not wait.
class DamagedUploadBase : public ::testing::Test {
 protected:
  void SetUp() override {
    oldLogLevel_ = currentLogLevel();
    setLogLevel(LOG_LEVEL_ERROR);
    CacheOwnership::shared().setUID(::getuid(), ::getgid());
    test::useInMemoryKeychain();
    OAuthClientCredentials::setOverrideForTesting(OAuthClientCredentials::kOneDrive,
                                                  OAuthClientCredentials{"0000000040A1B2C3", ""});
    RetryEngine::setSleeperForTesting([](double) {});
    DigestTrust::forgetForTesting();
  }
  void TearDown() override {
    DigestTrust::forgetForTesting();
    RetryEngine::setSleeperForTesting({});
    setLogLevel(static_cast<std::uint32_t>(oldLogLevel_));
  }

  // One backup job of every folder, without real waits.
  Result<void> backUp(test::RecordingCommitterDelegate& owner) {
    BackupParamSet bps(LOG_LEVEL_ERROR, destination_->target(), std::string(kDamagedComputer), false, false);
    Committer committer(bps, owner);
    RepoClock clock;
    clock.sleep = [](std::chrono::milliseconds) {};
    committer.setRepoClockForTesting(clock);
    committer.setSupportsGlacierForTesting(false);
    return committer.commit();
  }

  // The folder of source_ at the destination, as folder_.
  void createFolder() {
    test::Provisioner::FolderSpec spec;
    spec.localPath = source_.path().string();
    auto folder = test::Provisioner(destination_->target(), kDamagedComputer).createFolder(spec, kDamagedPassword);
    ASSERT_TRUE(folder.has_value()) << folder.error().description();
    folder_ = folder->bucketUUID().value_or("");
  }

  // The independent reader on what is stored: its exit status (0 when
  // every object is named by its bytes and the head restores the source,
  // without the files left out).
  int readerVerdict(const std::vector<std::string>& leftOut, std::string& output) {
    std::string excluded;
    for (const auto& name : leftOut) excluded += fmt::format(" --exclude {}", test::shellQuoted(name));
    int status = -1;
    output = test::runCommand(
        fmt::format("RESTORE_CHECK_PASSWORD={} {} {} {} --endpoint-path {} --computer {} --bucket {} "
                    "--source {}{} 2>&1",
                    test::shellQuoted(kDamagedPassword), destination_->readerPython(),
                    test::shellQuoted((test::supportDir() / "restore_check.py").string()), destination_->readerSource(),
                    test::shellQuoted(destination_->target().endpoint().path()), kDamagedComputer, folder_,
                    test::shellQuoted(source_.path().string()), excluded),
        &status);
    return status;
  }

  // Files of this round: a small one, and one whose chunks are stored as
  // objects of their own.
  void addFiles(const std::string& round, std::uint32_t seed) {
    test::writeFile(source_.path() / (round + ".txt"), round + "\n");
    test::writeFile(source_.path() / (round + ".bin"), test::noise(300'000, seed, 0));
  }

  test::ScratchLibrary library_;
  test::ScratchDir source_;
  std::unique_ptr<DamagingDestination> destination_;
  std::string folder_;
  std::int32_t oldLogLevel_ = 0;
};

class DamagedUploadTest : public DamagedUploadBase, public ::testing::WithParamInterface<DamageRow> {};
class S3ReadBackTest : public DamagedUploadBase {};

TEST_P(DamagedUploadTest, EveryUploadDamagedIsWrittenAgainOrFailsItsFolderAndNothingDamagedStays) {
  const DamageRow& row = GetParam();
  std::string missing;
  destination_ = makeDestination(row, &missing);
  if (!missing.empty()) VOG_SKIP_FOR_MISSING_PEER(missing);
  ASSERT_FALSE(HasFailure());
  addFiles("first", 1);
  ASSERT_NO_FATAL_FAILURE(createFolder());
  std::string output;
  {
    SCOPED_TRACE("an honest backup");
    test::RecordingCommitterDelegate owner(true);
    VOG_ASSERT_OK(backUp(owner));
    ASSERT_EQ(readerVerdict({}, output), 0) << output;
  }
  {
    SCOPED_TRACE("every upload damaged once");
    addFiles("second", 2);
    destination_->damageUploads(true);
    test::RecordingCommitterDelegate owner(true);
    auto job = backUp(owner);
    destination_->stopDamage();
    VOG_EXPECT_OK(job);
    EXPECT_TRUE(owner.failed.empty()) << owner.failed.front();
    EXPECT_EQ(owner.heads.size(), 1u);
    EXPECT_GE(destination_->damaged(), 3);
    EXPECT_EQ(readerVerdict({}, output), 0) << output;
  }
  {
    SCOPED_TRACE("every upload damaged every time");
    // The folder keeps its times: the head the reader judges is the last one.
    const auto folderTime = fs::last_write_time(source_.path());
    addFiles("third", 3);
    fs::last_write_time(source_.path(), folderTime);
    const int before = destination_->damaged();
    destination_->damageUploads(false);
    test::RecordingCommitterDelegate owner(true);
    auto job = backUp(owner);
    destination_->stopDamage();
    EXPECT_FALSE(job.has_value());
    ASSERT_EQ(owner.failed.size(), 1u);
    EXPECT_NE(owner.failed[0].find(row.failure), std::string::npos) << owner.failed[0];
    EXPECT_TRUE(owner.heads.empty());
    EXPECT_GE(destination_->damaged() - before, WriteProof::kMaximumWrites);
    EXPECT_EQ(readerVerdict({"third.txt", "third.bin"}, output), 0) << output;
  }
  {
    SCOPED_TRACE("an honest backup after it");
    test::RecordingCommitterDelegate owner(true);
    VOG_EXPECT_OK(backUp(owner));
    EXPECT_TRUE(owner.failed.empty()) << owner.failed.front();
    EXPECT_EQ(readerVerdict({}, output), 0) << output;
  }
}

// At a server whose ETags are no MD5s every write is read back. What a read
// right after a write shows may be latency (a new key not there yet, an
// overwritten one still old), a storage class that answers no read at once,
// or damage on the way: none of them is a damaged write. Each is waited
// for (2, 4, 8 ... s), taken on the digest sent, or read again; reads that
// never agree leave the write not known to be stored whole, not damaged.
TEST_F(S3ReadBackTest, WhatAReadBackShowsRightAfterAWriteIsNoDamageWhereItIsLatencyOrOnTheWay) {
  const nlohmann::json putNoMD5 = {{"method", "PUT"}, {"path", "."}, {"fault", "etag_not_md5"}, {"times", 100000}};
  const nlohmann::json getNoMD5 = {{"method", "GET"}, {"path", "."}, {"fault", "etag_not_md5"}, {"times", 100000}};
  auto readsOf = [](const std::string& paths, const char* fault, int times) {
    return nlohmann::json{{"method", "GET"}, {"path", paths}, {"fault", fault}, {"times", times}, {"etag", "not_md5"}};
  };
  const std::string blobsPack = "-blobs/[0-9a-f]{40}\\.pack$";
  const std::string treesPack = "-trees/[0-9a-f]{40}\\.pack$";
  struct Row {
    const char* name;
    nlohmann::json rules;
    const char* served;
    std::vector<double> waits;  // among the pauses taken
    const char* failure;        // nullptr: the backup succeeds
  };
  const std::vector<Row> rows = {
      {"every read right after a write lags three reads: a new key reads as missing, the head as its older version",
       {{{"method", "PUT"}, {"path", "."}, {"fault", "lag"}, {"reads", 3}, {"times", 100000}, {"etag", "not_md5"}},
        getNoMD5},
       "lag",
       {2, 4, 8},
       nullptr},
      {"packs and objects of a cold class answer no read",
       {putNoMD5, readsOf("(\\.pack|/objects/[0-9a-f/]+)$", "cold", 100000), getNoMD5},
       "cold",
       {},
       nullptr},
      {"the first read-back of each pack damaged on the way",
       {putNoMD5, readsOf(blobsPack, "flip_random", 1), readsOf(treesPack, "flip_random", 1), getNoMD5},
       "flip_random",
       {},
       nullptr},
      {"every read-back of a pack damaged on the way",
       {putNoMD5, readsOf("\\.pack$", "flip_random", 100000), getNoMD5},
       "flip_random",
       {},
       "no two alike (damaged on the way)"},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string missing;
    auto s3 = std::make_unique<S3Destination>(DamageRow{"not_md5", Service::S3, "not_md5"}, &missing);
    if (!missing.empty()) VOG_SKIP_FOR_MISSING_PEER(missing);
    test::S3FaultProxy& proxy = s3->proxy();
    destination_ = std::move(s3);
    fs::remove_all(source_.path());
    ++round;
    addFiles(fmt::format("first{}", round), round);
    ASSERT_NO_FATAL_FAILURE(createFolder());
    std::string output;
    {
      test::RecordingCommitterDelegate owner(true);
      VOG_ASSERT_OK(backUp(owner));
    }
    const std::string added = fmt::format("second{}", round);
    const auto folderTime = fs::last_write_time(source_.path());
    addFiles(added, 100 + round);
    proxy.takeLog();
    proxy.setRules(row.rules);
    std::vector<double> pauses;
    RetryEngine::setSleeperForTesting([&pauses](double seconds) { pauses.push_back(seconds); });
    test::RecordingCommitterDelegate owner(true);
    auto job = backUp(owner);
    RetryEngine::setSleeperForTesting([](double) {});
    proxy.setRules({putNoMD5, getNoMD5});
    EXPECT_GE(proxy.faultsServed()[row.served], 1);
    for (double wait : row.waits) EXPECT_NE(std::ranges::find(pauses, wait), pauses.end()) << wait;
    if (row.failure == nullptr) {
      VOG_EXPECT_OK(job);
      EXPECT_TRUE(owner.failed.empty()) << owner.failed.front();
      EXPECT_EQ(owner.heads.size(), 1u);
      EXPECT_EQ(readerVerdict({}, output), 0) << output;
      continue;
    }
    EXPECT_FALSE(job.has_value());
    ASSERT_EQ(owner.failed.size(), 1u);
    EXPECT_NE(owner.failed[0].find(row.failure), std::string::npos) << owner.failed[0];
    EXPECT_NE(owner.failed[0].find("is not known to be stored whole"), std::string::npos) << owner.failed[0];
    EXPECT_EQ(owner.failed[0].find("arrived damaged"), std::string::npos) << owner.failed[0];
    const auto newTime = fs::last_write_time(source_.path());
    fs::last_write_time(source_.path(), folderTime);
    EXPECT_EQ(readerVerdict({added + ".txt", added + ".bin"}, output), 0) << output;
    fs::last_write_time(source_.path(), newTime);
    test::RecordingCommitterDelegate honest(true);
    VOG_EXPECT_OK(backUp(honest));
    EXPECT_EQ(readerVerdict({}, output), 0) << output;
  }
}

// A weak ETag names the MD5 as a strong one does: a write answered with it
// needs no read-back, and a read whose bytes do not have it was damaged on
// the way (a salt so read is read again, never taken).
TEST_F(S3ReadBackTest, AWeakETagIsComparedOnWritesAndOnReads) {
  std::string missing;
  auto s3 = std::make_unique<S3Destination>(DamageRow{"plain", Service::S3}, &missing);
  if (!missing.empty()) VOG_SKIP_FOR_MISSING_PEER(missing);
  test::S3FaultProxy& proxy = s3->proxy();
  S3RemoteFS remoteFS(s3->target());
  const Bytes data = test::noiseBytes(70'000, 9, 0);
  const std::string path = s3->path("weak");
  test::RecordingCommitterDelegate agreeing(true);
  proxy.takeLog();
  proxy.setRules({{{"path", "/weak$"}, {"fault", "etag_weak"}, {"times", 100000}}});
  VOG_ASSERT_OK(remoteFS.writeData(data, path, nullptr, nullptr));
  EXPECT_EQ(proxy.requestsMatching("GET", "/weak$"), 0);
  bool matched = false;
  auto whole = remoteFS.checkedContentsOfFileAtPath(path, nullptr, &matched);
  VOG_ASSERT_OK(whole);
  EXPECT_EQ(*whole, data);
  EXPECT_TRUE(matched);
  proxy.setRules({{{"method", "GET"}, {"path", "/weak$"}, {"fault", "flip_byte"}, {"etag", "weak"}}});
  auto damaged = remoteFS.checkedContentsOfFileAtPath(path, nullptr, &matched);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().code(), ErrorCode::DigestMismatch) << damaged.error().description();
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, DamagedUploadTest,
    ::testing::Values(DamageRow{"S3ETagIsTheMD5", Service::S3}, DamageRow{"S3ETagIsWeak", Service::S3, "weak"},
                      DamageRow{"S3ETagMissing", Service::S3, "missing"},
                      DamageRow{"S3ETagOfAnUploadInParts", Service::S3, "multipart"},
                      DamageRow{"S3ETagIsNoMD5", Service::S3, "not_md5"},
                      DamageRow{"S3KMSChecksTheContentMD5", Service::S3, "kms", true, kS3Refusal},
                      DamageRow{"S3ChecksTheContentMD5", Service::S3, "", true, kS3Refusal},
                      DamageRow{"CloudStorageChecksTheMD5Sent", Service::CloudStorage, "", true,
                                "doesn't match calculated MD5 hash"},
                      DamageRow{"CloudStorageStoresWhatArrived", Service::CloudStorage},
                      DamageRow{"Drive", Service::Drive},
                      DamageRow{"DropboxChecksTheContentHashSent", Service::Dropbox, "", true, "content_hash_mismatch"},
                      DamageRow{"DropboxStoresWhatArrived", Service::Dropbox}, DamageRow{"OneDrive", Service::OneDrive},
                      DamageRow{"AmazonDrive", Service::AmazonDrive}),
    [](const ::testing::TestParamInfo<DamageRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vog
