// Faults at every step of the storage layer's write and delete paths, over
// the local-folder destination double: whatever fails, the destination, the
// object set and the local pack cache still agree (a cache never claims what
// the destination lacks, nothing is deleted on an error path). Also the
// older object paths of the SFTP, Dropbox and OneDrive layouts.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "groundwork/crypto/SHA1Hash.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/remote/DamagedReadRetry.h"
#include "destinations/DigestTrust.h"
#include "groundwork/shared/CacheOwnership.h"
#include "repository/DozeImpl.h"
#include "repository/FailedWriteRecord.h"
#include "repository/LocalCacheFile.h"
#include "repository/PackSet.h"
#include "repository/TargetObjectSet.h"
#include "repository/VogSalt.h"
#include "StorageTestSupport.h"
#include "support/LocalTargetConnection.h"
#include "support/ResultAssertions.h"
#include "support/TestData.h"

namespace vog {
namespace {

using Op = test::LocalRemoteFS::Operation;
using test::kBucketUUID;
using test::kComputerUUID;

Error injected() { return Error("InjectedErrorDomain", -5, "injected fault"); }

class StorageFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(destination.path());
    fs = std::make_shared<test::LocalRemoteFS>(destination.path());
    test::LocalTargetConnection::installAsConnectionMaker(fs);
  }
  void TearDown() override { test::LocalTargetConnection::uninstallConnectionMaker(); }

  std::unique_ptr<DozeImpl> makeDoze(std::shared_ptr<TargetObjectSet> set = nullptr, const Target* t = nullptr) {
    auto doze = DozeImpl::create(t ? *t : target, kComputerUUID, std::move(set), nullptr, nullptr);
    VOG_EXPECT_OK(doze);
    return std::move(*doze);
  }
  bool remoteExists(const std::string& path) { return std::filesystem::exists(*fs->localPathForPath(path)); }

  // Every local pack or index copy equals the destination's file of that name.
  void expectCacheWithinDestination() {
    const auto root = library.cache() / test::kTargetUUID;
    if (!std::filesystem::exists(root)) return;
    for (const auto& file : std::filesystem::recursive_directory_iterator(root)) {
      if (!file.is_regular_file()) continue;
      const std::string rel = std::filesystem::relative(file.path(), root).string();
      const auto packsets = rel.find("/packsets/");
      if (packsets == std::string::npos) continue;
      const bool glacier = rel.starts_with("glacier/");
      const auto parts = std::filesystem::path(rel.substr(packsets + 10));  // N/K2/K38.suffix
      auto it = parts.begin();
      const std::string name = (it++)->string();
      const std::string k2 = (it++)->string();
      const std::string leaf = (it++)->string();
      const std::string suffix = leaf.substr(leaf.find('.') + 1);
      const PackId id(name, k2 + leaf.substr(0, leaf.find('.')));
      auto doze = makeDoze();
      const std::string remote = *doze->s3PathForPackId(id, suffix, glacier && suffix == "pack" ? StorageType::S3Glacier : StorageType::S3);
      ASSERT_TRUE(remoteExists(remote)) << rel;
      EXPECT_EQ(*LocalCacheFile::read(file.path()).value(), *LocalCacheFile::read(*fs->localPathForPath(remote)).value())
          << rel;
    }
  }

  test::ScratchLibrary library;
  test::ScratchDir destination;
  std::shared_ptr<test::LocalRemoteFS> fs;
  Target target = test::makeTarget("http://127.0.0.1:9/bucket");
};

TEST_F(StorageFaultTest, AFailedUploadRecordsNothing) {
  auto set = TargetObjectSet::create(target, StorageType::S3, kComputerUUID, false, nullptr);
  VOG_ASSERT_OK(set);
  std::shared_ptr<TargetObjectSet> objects(std::move(*set));
  auto doze = makeDoze(objects);
  const Bytes data = bytesFromString("large chunk");
  fs->failCall(Op::WriteData, fs->callCount(Op::WriteData) + 1, injected());
  EXPECT_FALSE(doze->putData(data, *SHA1Hash::hashData(data), StorageType::S3).has_value());
  EXPECT_FALSE(objects->containsSHA1(*SHA1Hash::hashData(data)));
  EXPECT_FALSE(doze->containsObjectForSHA1(*SHA1Hash::hashData(data), StorageType::S3, true)->exists);
  VOG_ASSERT_OK(doze->putData(data, *SHA1Hash::hashData(data), StorageType::S3));
  EXPECT_TRUE(objects->containsSHA1(*SHA1Hash::hashData(data)));
  EXPECT_EQ(*doze->dataForSHA1(*SHA1Hash::hashData(data), StorageType::S3), data);
}

Error damagedWrite(std::string_view path) {
  return Error("S3ErrorDomain", ErrorCode::DamagedWrite, fmt::format("the write of {} arrived damaged", path));
}

// The bytes at a destination path, as the local double stores them.
void storeAt(const test::LocalRemoteFS& fs, const std::string& path, const Bytes& bytes) {
  const auto file = *fs.localPathForPath(path);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A writer holding an object's bytes asks whether the destination holds
// them: a listed copy counts only where it fits them (its size, and the
// digest its listing showed where the destination's digests are of the
// bytes); a name whose last write from this computer failed counts as
// absent whatever is listed, in every storage layer and every later job,
// until a write of it is stored.
TEST_F(StorageFaultTest, ACopyThatAFailedWriteLeftOrThatDoesNotFitItsListingIsWrittenAgain) {
  const Bytes data = test::noiseBytes(70'000, 1, 0);
  const std::string sha1 = *SHA1Hash::hashData(data);
  Bytes damaged = data;
  damaged[damaged.size() / 2] ^= 0x01;
  const Bytes cutShort(data.begin(), data.begin() + 60'000);
  auto listed = [&] {
    auto set = TargetObjectSet::create(target, StorageType::S3, kComputerUUID, true, nullptr);
    VOG_EXPECT_OK(set);
    return std::shared_ptr<TargetObjectSet>(std::move(*set));
  };
  const std::string path = *makeDoze()->objectPathForSHA1(sha1, StorageType::S3);
  const std::string record = FailedWriteRecord::pathFor(target, kComputerUUID);

  // Every write arrives damaged (the damage stays, same size); the listing
  // that follows says nothing of the bytes.
  {
    auto doze = makeDoze(listed());
    fs->beforeCall(Op::WriteData, fs->callCount(Op::WriteData) + 1, [&] { storeAt(*fs, path, damaged); });
    fs->failCall(Op::WriteData, fs->callCount(Op::WriteData) + 1, damagedWrite(path));
    ASSERT_FALSE(doze->putData(data, sha1, StorageType::S3).has_value());
  }
  ASSERT_TRUE(std::filesystem::exists(record));
  EXPECT_EQ(*LocalCacheFile::read(record).value(), bytesFromString(fmt::format("failed writes 1\n{}\n", path)));
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, CacheOwnership::shared().uid());
  {
    auto objects = listed();
    EXPECT_EQ(objects->fitOf(sha1, data, true).verdict, TargetObjectSet::Fit::Verdict::Fits) << "the same size";
    auto doze = makeDoze(objects);
    auto other = makeDoze(objects);  // another folder's storage layer
    EXPECT_FALSE(*doze->containsObjectOfBytes(data, sha1, StorageType::S3));
    EXPECT_FALSE(*other->containsObjectOfBytes(data, sha1, StorageType::S3));
    VOG_ASSERT_OK(other->putData(data, sha1, StorageType::S3));
    EXPECT_FALSE(std::filesystem::exists(record)) << "a write stored lets the name leave the record";
    EXPECT_TRUE(*doze->containsObjectOfBytes(data, sha1, StorageType::S3));
    EXPECT_EQ(*doze->dataForSHA1(sha1, StorageType::S3), data);
  }

  // Without any record of a failed write (another computer's cache, a cache
  // lost): what the listing shows decides.
  struct Case {
    const char* name;
    const Bytes& stored;
    bool listsMD5s;
    bool digestsOfTheBytes;
    bool counts;
  };
  for (const Case& c : {Case{"whole", data, true, true, true}, Case{"cut short", cutShort, false, true, false},
                        Case{"damaged, listed with its MD5", damaged, true, true, false},
                        Case{"damaged, at a destination whose digests are no MD5s", damaged, true, false, true},
                        Case{"damaged, listed without a digest", damaged, false, true, true}}) {
    SCOPED_TRACE(c.name);
    storeAt(*fs, path, c.stored);
    fs->listMD5s(c.listsMD5s);
    DigestTrust::forgetForTesting();
    std::filesystem::remove(DigestTrust::notePath(target));
    if (!c.digestsOfTheBytes) DigestTrust::noteDigestsAreNotOfTheBytes(target, "a test says so");
    auto objects = listed();
    auto doze = makeDoze(objects);
    EXPECT_EQ(*doze->containsObjectOfBytes(data, sha1, StorageType::S3), c.counts);
    // The next job reads the list from its file: the listed digest is kept.
    objects.reset();
    doze.reset();
    auto cached = TargetObjectSet::create(target, StorageType::S3, kComputerUUID, false, nullptr);
    VOG_ASSERT_OK(cached);
    auto again = makeDoze(std::shared_ptr<TargetObjectSet>(std::move(*cached)));
    EXPECT_EQ(*again->containsObjectOfBytes(data, sha1, StorageType::S3), c.counts);
    // Without a list, the destination's own answer and its size.
    EXPECT_EQ(*makeDoze()->containsObjectOfBytes(data, sha1, StorageType::S3), c.stored.size() == data.size());
  }
  fs->listMD5s(false);
  DigestTrust::forgetForTesting();
  std::filesystem::remove(DigestTrust::notePath(target));
}

// A pack whose write arrived damaged stays where the write left it, whether
// an index names it or not: what reads show proves nothing of what is
// stored, and a whole copy that another set-up of the computer stored since
// must not go. Its name stays in this computer's record until a write of it
// is stored or it reads whole at the destination, and a later job reads it
// there before it believes any index of it.
TEST_F(StorageFaultTest, APackWhoseWriteArrivedDamagedStaysAndIsReadBeforeItsIndexIsBelieved) {
  const std::string name = std::string(kBucketUUID) + "-blobs";
  struct Case {
    const char* name;
    bool indexed;
    bool wholeSince;
  };
  int n = 0;
  for (const Case& c : {Case{"no index", false, false}, Case{"an index names it", true, false},
                        Case{"stored whole since by another set-up", false, true}}) {
    SCOPED_TRACE(c.name);
    const Bytes pack = test::noiseBytes(5'000, ++n, 0);
    const PackId id(name, *SHA1Hash::hashData(pack));
    Bytes damaged = pack;
    damaged[damaged.size() / 2] ^= 0x01;
    auto doze = makeDoze();
    const std::string path = *doze->s3PathForPackId(id, "pack", StorageType::S3);
    const std::string indexPath = *doze->s3PathForPackId(id, "index", StorageType::S3);
    if (c.indexed) storeAt(*fs, indexPath, bytesFromString("an index"));
    const int removals = fs->callCount(Op::RemoveItem);
    fs->beforeCall(Op::WriteData, fs->callCount(Op::WriteData) + 1, [&] { storeAt(*fs, path, damaged); });
    fs->failCall(Op::WriteData, fs->callCount(Op::WriteData) + 1, damagedWrite(path));
    auto written = doze->putPackData(pack, id, StorageType::S3, false);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code(), ErrorCode::DamagedWrite) << "the write's own failure is what the job reports";
    EXPECT_TRUE(remoteExists(path));
    EXPECT_TRUE(doze->lastWriteOfPackFailed(id, StorageType::S3));
    if (c.wholeSince) storeAt(*fs, path, pack);

    auto later = makeDoze();
    PackSet set(*later, StorageType::S3, name, false, false);
    auto contains = set.containsBlobForSHA1(std::string(40, 'a'));
    VOG_ASSERT_OK(contains);
    EXPECT_FALSE(contains->has_value());
    EXPECT_TRUE(remoteExists(path));
    EXPECT_EQ(fs->callCount(Op::RemoveItem), removals) << "nothing is removed on what reads show";
    EXPECT_EQ(later->lastWriteOfPackFailed(id, StorageType::S3), !c.wholeSince)
        << "a pack read whole at the destination leaves the record";
    if (!c.wholeSince) {
      // Written whole at last: the name leaves the record.
      VOG_ASSERT_OK(later->putPackData(pack, id, StorageType::S3, false));
      EXPECT_FALSE(later->lastWriteOfPackFailed(id, StorageType::S3));
    }
    std::filesystem::remove(*fs->localPathForPath(path));
    if (c.indexed) std::filesystem::remove(*fs->localPathForPath(indexPath));
  }
  EXPECT_FALSE(std::filesystem::exists(FailedWriteRecord::pathFor(target, kComputerUUID)));
}

// A trees pack stored here whose pack and index the destination does not
// show (as a listing that lags behind the write), beside an older pack it
// shows: a backup's set reads its object from this computer's copy; a set
// no backup writes to does not, nor does any set where the pack's last
// write from here was not shown stored whole, where the copy was stored
// more than an hour ago, or where the listing shows none of the set's
// packs (a set emptied since).
TEST_F(StorageFaultTest, APackStoredLatelyServesOnlyABackupsReadsAndOnlyWhileProvenAndRecent) {
  const std::string name = std::string(kBucketUUID) + "-trees";
  struct Case {
    const char* name;
    bool backup;
    bool writeFailed;
    bool copyHoursOld;
    bool setShownEmpty;
    bool read;
  };
  int n = 0;
  for (const Case& c : {Case{"a backup's set", true, false, false, false, true},
                        Case{"another job's set", false, false, false, false, false},
                        Case{"its write not shown whole", true, true, false, false, false},
                        Case{"its copy two hours old", true, false, true, false, false},
                        Case{"the set shown empty", true, false, false, true, false}}) {
    SCOPED_TRACE(c.name);
    auto doze = makeDoze();
    // Stored in a pack of its own (no set here seeds its builder); the
    // pack that holds `sha1`, as listed.
    auto storeAlone = [&](const Bytes& object) -> PackId {
      const std::string sha1 = *SHA1Hash::hashData(object);
      {
        PackSet set(*doze, StorageType::S3, name, true, false);
        EXPECT_TRUE(set.putData(object, sha1).has_value());
        EXPECT_TRUE(set.commit().has_value());
      }
      PackSet listed(*doze, StorageType::S3, name, true, false);
      return listed.packIdForSHA1(sha1).value_or(PackId(name, std::string(40, '0')));
    };
    auto removeAtDestination = [&](const PackId& packId) {
      for (const char* suffix : {"pack", "index"}) {
        std::filesystem::remove(*fs->localPathForPath(*doze->s3PathForPackId(packId, suffix, StorageType::S3)));
      }
    };
    const PackId older = storeAlone(test::noiseBytes(2'000, static_cast<std::uint32_t>(1000 + ++n), 0));
    const Bytes object = test::noiseBytes(3'000, static_cast<std::uint32_t>(n), 0);
    const std::string sha1 = *SHA1Hash::hashData(object);
    const PackId packId = storeAlone(object);
    ASSERT_NE(packId, older);
    const std::string path = *doze->s3PathForPackId(packId, "pack", StorageType::S3);
    removeAtDestination(packId);
    if (c.setShownEmpty) removeAtDestination(older);
    if (c.writeFailed) FailedWriteRecord(target, kComputerUUID).add(path, "not yet shown stored whole");
    if (c.copyHoursOld) {
      const std::string copy = *doze->cachePathForPackId(packId, "pack", StorageType::S3);
      std::filesystem::last_write_time(copy, std::filesystem::last_write_time(copy) - std::chrono::hours(2));
    }

    auto later = makeDoze();
    PackSet set(*later, StorageType::S3, name, true, c.backup);
    auto data = set.dataForSHA1(sha1, false);
    EXPECT_EQ(data.has_value(), c.read) << (data ? std::string() : data.error().description());
    if (data) {
      EXPECT_EQ(*data, object);
    } else {
      EXPECT_TRUE(data.error().isErrorWithDomain(PackSet::errorDomain(), ErrorCode::NotFound));
    }
    FailedWriteRecord(target, kComputerUUID).remove(path);
    removeAtDestination(older);
    std::filesystem::remove_all(library.cache() / test::kTargetUUID);
  }
}

TEST_F(StorageFaultTest, ACommitFailingAtEachWriteLeavesEveryObjectFindable) {
  const std::string name = std::string(kBucketUUID) + "-trees";
  std::vector<Bytes> objects;
  for (int i = 0; i < 10; ++i) objects.push_back(bytesFromString(fmt::format("tree {}", i)));
  // Writes of a first commit: pack, index. Of a seeded second commit: pack,
  // index, then the removals of the seed pack and its index.
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE(step);
    std::filesystem::remove_all(library.cache());
    std::filesystem::remove_all(destination.path() / "bucket");
    auto doze = makeDoze();
    {
      PackSet set(*doze, StorageType::S3, name, true, true);
      for (int i = 0; i < 5; ++i) VOG_ASSERT_OK(set.putData(objects[i], *SHA1Hash::hashData(objects[i])));
      if (step <= 2) fs->failCall(Op::WriteData, fs->callCount(Op::WriteData) + step, injected());
      auto committed = set.commit();
      if (step <= 2) {
        ASSERT_FALSE(committed.has_value());
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(*set.containsBlobForSHA1(*SHA1Hash::hashData(objects[i])));
        expectCacheWithinDestination();
        VOG_ASSERT_OK(set.commit()) << "the builder kept its objects";
      } else {
        VOG_ASSERT_OK(committed);
      }
    }
    {
      // A backup reopens the small pack, adds to it and replaces it.
      PackSet set(*doze, StorageType::S3, name, true, true);
      for (int i = 5; i < 10; ++i) VOG_ASSERT_OK(set.putData(objects[i], *SHA1Hash::hashData(objects[i])));
      ASSERT_TRUE(set.packBuilder()->sourcePackId().has_value());
      if (step == 3) fs->failCall(Op::RemoveItem, fs->callCount(Op::RemoveItem) + 1, injected());
      if (step == 4) fs->failCall(Op::WriteData, fs->callCount(Op::WriteData) + 2, injected());
      auto committed = set.commit();
      EXPECT_EQ(committed.has_value(), step <= 2);
    }
    expectCacheWithinDestination();
    auto readerDoze = makeDoze();
    PackSet reader(*readerDoze, StorageType::S3, name, true, false);
    for (const Bytes& o : objects) {
      // At step 4 the new pack's index was not stored: it is rebuilt from the pack.
      auto data = reader.dataForSHA1(*SHA1Hash::hashData(o), true);
      ASSERT_TRUE(data.has_value()) << data.error().localizedDescription();
      EXPECT_EQ(*data, o);
    }
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(*reader.containsBlobForSHA1(*SHA1Hash::hashData(objects[i])));
  }
}

TEST_F(StorageFaultTest, DeletingAPackThatFailsKeepsCacheAndDestinationInStep) {
  auto doze = makeDoze();
  const std::string name = std::string(kBucketUUID) + "-trees";
  PackSet set(*doze, StorageType::S3, name, true, false);
  const Bytes o = bytesFromString("object");
  VOG_ASSERT_OK(set.putData(o, *SHA1Hash::hashData(o)));
  VOG_ASSERT_OK(set.commit());
  const PackId id = *set.packIdForSHA1(*SHA1Hash::hashData(o));
  fs->failCall(Op::RemoveItem, fs->callCount(Op::RemoveItem) + 1, injected());
  EXPECT_FALSE(doze->deletePack(id, StorageType::S3).has_value());
  expectCacheWithinDestination();
  EXPECT_TRUE(remoteExists(*doze->s3PathForPackId(id, "pack", StorageType::S3)));
  EXPECT_EQ(*doze->packDataForPackId(id, StorageType::S3), *LocalCacheFile::read(*fs->localPathForPath(
                                                   *doze->s3PathForPackId(id, "pack", StorageType::S3))).value());
  VOG_ASSERT_OK(doze->deletePack(id, StorageType::S3));
  EXPECT_FALSE(std::filesystem::exists(*doze->cachePathForPackId(id, "pack", StorageType::S3)));
  EXPECT_FALSE(remoteExists(*doze->s3PathForPackId(id, "pack", StorageType::S3)));
}

TEST_F(StorageFaultTest, RemovalOfUnreferencedObjectsDropsExactlyWhatWasRemoved) {
  for (std::uint64_t failAt = 1; failAt <= 4; ++failAt) {
    SCOPED_TRACE(failAt);
    std::filesystem::remove_all(library.cache());
    std::filesystem::remove_all(destination.path() / "bucket");
    auto made = TargetObjectSet::create(target, StorageType::S3, kComputerUUID, false, nullptr);
    VOG_ASSERT_OK(made);
    std::shared_ptr<TargetObjectSet> objects(std::move(*made));
    auto doze = makeDoze(objects);
    std::vector<std::string> sha1s;
    for (int i = 0; i < 4; ++i) {
      const Bytes data = bytesFromString(fmt::format("chunk {}", i));
      sha1s.push_back(*SHA1Hash::hashData(data));
      VOG_ASSERT_OK(doze->putData(data, sha1s.back(), StorageType::S3));
    }
    fs->failCall(Op::RemoveItem, fs->callCount(Op::RemoveItem) + failAt, injected());
    EXPECT_FALSE(objects->deleteS3ObjectsWithSHA1sNotInSet({}, nullptr).has_value());
    // Whatever the list and its file claim is really there.
    auto reloaded = TargetObjectSet::create(target, StorageType::S3, kComputerUUID, false, nullptr);
    VOG_ASSERT_OK(reloaded);
    std::size_t remaining = 0;
    for (const std::string& sha1 : sha1s) {
      const bool there = remoteExists(*doze->objectPathForSHA1(sha1, StorageType::S3));
      remaining += there;
      EXPECT_EQ(objects->containsSHA1(sha1).has_value(), there) << sha1;
      EXPECT_EQ((*reloaded)->containsSHA1(sha1).has_value(), there) << sha1;
    }
    EXPECT_EQ(remaining, 4 - (failAt - 1));
  }
}

TEST_F(StorageFaultTest, TheSaltIsWrittenOnlyWhenTheDestinationSaysItIsMissing) {
  VogSalt salt(target, kComputerUUID);
  const Bytes value = {1, 2, 3, 4, 5, 6, 7, 8};
  // Reading the destination's salt fails for another reason: nothing is written.
  fs->failCall(Op::ContentsOfFile, fs->callCount(Op::ContentsOfFile) + 1, injected());
  const auto writes = fs->callCount(Op::WriteData);
  EXPECT_FALSE(salt.saveSalt(value, nullptr).has_value());
  EXPECT_EQ(fs->callCount(Op::WriteData), writes);
  // The write fails: no local copy claims a salt the destination lacks.
  fs->failCall(Op::CreateData, fs->callCount(Op::CreateData) + 1, injected());
  EXPECT_FALSE(salt.saveSalt(value, nullptr).has_value());
  EXPECT_FALSE(std::filesystem::exists(salt.localPath()));
  VOG_ASSERT_OK(salt.saveSalt(value, nullptr));
  EXPECT_EQ(*salt.saltWithTargetConnectionDelegate(nullptr), value);
}

// A local salt is used only once the destination is seen to hold it: a
// different destination salt is never written over (where no folder has a
// head there it is taken, the local copy kept beside), a missing one is put
// back first, and inside a job the comparison is made once until the local
// copy changes.
TEST_F(StorageFaultTest, ALocalSaltIsUsedOnlyWhenTheDestinationHoldsIt) {
  VogSalt salt(target, kComputerUUID);
  const Bytes value = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes stale = {8, 7, 6, 5, 4, 3, 2, 1};
  VOG_ASSERT_OK(salt.saveSalt(value, nullptr));
  const std::string remote = fmt::format("/bucket/{}/salt", kComputerUUID);

  VOG_ASSERT_OK(LocalCacheFile::write(salt.localPath(), stale));
  const auto writes = fs->callCount(Op::WriteData);
  const auto creates = fs->callCount(Op::CreateData);
  EXPECT_EQ(salt.saltWithTargetConnectionDelegate(nullptr).value_or(Bytes{}), value);
  EXPECT_EQ(*LocalCacheFile::read(salt.localPath()).value(), value);
  EXPECT_EQ(*LocalCacheFile::read(salt.keptCopyPath(stale)).value(), stale);
  EXPECT_EQ(fs->callCount(Op::WriteData), writes);
  EXPECT_EQ(fs->callCount(Op::CreateData), creates);

  VOG_ASSERT_OK(LocalCacheFile::write(salt.localPath(), value));
  std::filesystem::remove(*fs->localPathForPath(remote));
  EXPECT_EQ(salt.saltWithTargetConnectionDelegate(nullptr).value(), value);
  EXPECT_EQ(*LocalCacheFile::read(*fs->localPathForPath(remote)).value(), value);

  // Outside a job every call compares; inside one, the first does.
  fs->resetCallCounts();
  for (int i = 0; i < 2; ++i) VOG_EXPECT_OK(salt.saltWithTargetConnectionDelegate(nullptr));
  EXPECT_EQ(fs->callCount(Op::ContentsOfFile), 2u);
  {
    VogSalt::JobScope job;
    fs->resetCallCounts();
    for (int i = 0; i < 3; ++i) VOG_EXPECT_OK(VogSalt(target, kComputerUUID).saltWithTargetConnectionDelegate(nullptr));
    EXPECT_EQ(fs->callCount(Op::ContentsOfFile), 1u);
    VOG_ASSERT_OK(LocalCacheFile::write(salt.localPath(), stale));
    EXPECT_EQ(salt.saltWithTargetConnectionDelegate(nullptr).value_or(Bytes{}), value);
    EXPECT_EQ(fs->callCount(Op::ContentsOfFile), 3u);  // a changed copy compares again, and "differs" twice
  }
  {
    VogSalt::JobScope nextJob;  // a new job compares again
    VOG_ASSERT_OK(LocalCacheFile::write(salt.localPath(), value));
    fs->resetCallCounts();
    VOG_EXPECT_OK(salt.saltWithTargetConnectionDelegate(nullptr));
    EXPECT_EQ(fs->callCount(Op::ContentsOfFile), 1u);
  }
}

// A 404 for a salt that is there (a proxy, an eventually consistent store)
// never lets another salt take its place: a read that follows finds it, and
// where every read says "missing" the create-only write meets it. A stale
// local copy then gives way to the stored salt (no folder has a head there)
// or, where the write met it, fails "differs"; the right one is confirmed;
// the stored salt stays as it was either way.
TEST_F(StorageFaultTest, AFalseMissingSaltIsNeverReplaced) {
  VogSalt salt(target, kComputerUUID);
  const Bytes value = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes stale = {8, 7, 6, 5, 4, 3, 2, 1};
  VOG_ASSERT_OK(salt.saveSalt(value, nullptr));
  const auto remote = *fs->localPathForPath(fmt::format("/bucket/{}/salt", kComputerUUID));
  const Error missing(test::LocalRemoteFS::kErrorDomain, ErrorCode::NotFound, "salt not found");
  struct Case {
    const char* name;
    int falseMissing;  // reads in a row that answer -2
    bool staleLocal;
  };
  for (const Case& c : {Case{"one false 404, stale copy", 1, true}, Case{"two false 404s, stale copy", 2, true},
                        Case{"one false 404, right copy", 1, false}, Case{"two false 404s, right copy", 2, false}}) {
    SCOPED_TRACE(c.name);
    VOG_ASSERT_OK(LocalCacheFile::write(salt.localPath(), c.staleLocal ? stale : value));
    fs->resetCallCounts();
    for (int i = 1; i <= c.falseMissing; ++i) fs->failCall(Op::ContentsOfFile, static_cast<std::uint64_t>(i), missing);
    auto answer = salt.saltWithTargetConnectionDelegate(nullptr);
    if (c.staleLocal && c.falseMissing == 1) {
      EXPECT_EQ(answer.value_or(Bytes{}), value);
      EXPECT_EQ(*LocalCacheFile::read(salt.keptCopyPath(stale)).value(), stale);
    } else if (c.staleLocal) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_TRUE(answer.error().isErrorWithDomain("VogSaltErrorDomain", -1));
      EXPECT_NE(answer.error().description().find("(0102030405060708) differs from the local salt (0807060504030201)"),
                std::string::npos)
          << answer.error().description();
    } else {
      EXPECT_EQ(answer.value(), value);
    }
    EXPECT_EQ(*LocalCacheFile::read(remote).value(), value);
    EXPECT_EQ(fs->callCount(Op::WriteData), 0u);
    // Only where every read said "missing" was a write tried, and it was create-only.
    EXPECT_EQ(fs->callCount(Op::CreateData), c.falseMissing == 2 ? 1u : 0u);
    fs->clearFaults();
  }

  // Saving a new salt over a false 404 meets the one that is there as well.
  fs->resetCallCounts();
  for (std::uint64_t i = 1; i <= 2; ++i) fs->failCall(Op::ContentsOfFile, i, missing);
  auto fresh = salt.createSaltWithTargetConnectionDelegate(nullptr);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_NE(fresh.error().description().find("differs"), std::string::npos);
  EXPECT_EQ(*LocalCacheFile::read(remote).value(), value);
}

// A salt of the right length whose bytes differ is read once more: one
// damaged answer is not "differs"; two are, naming the second.
TEST_F(StorageFaultTest, ADifferingSaltIsReadOnceMoreBeforeItIsBelieved) {
  VogSalt salt(target, kComputerUUID);
  const Bytes value = {1, 2, 3, 4, 5, 6, 7, 8};
  VOG_ASSERT_OK(salt.saveSalt(value, nullptr));
  fs->resetCallCounts();
  fs->answerRead(1, {1, 2, 3, 4, 5, 6, 7, 0});
  EXPECT_EQ(salt.saltWithTargetConnectionDelegate(nullptr).value(), value);
  EXPECT_EQ(fs->callCount(Op::ContentsOfFile), 2u);

  fs->resetCallCounts();
  fs->answerRead(1, {1, 2, 3, 4, 5, 6, 7, 0});
  fs->answerRead(2, {1, 2, 3, 4, 5, 6, 7, 9});
  auto refused = salt.saltWithTargetConnectionDelegate(nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().description(),
            fmt::format("salt at the destination (0102030405060709) differs from the local salt (0102030405060708) "
                        "for computer {}",
                        kComputerUUID));

  // saveSalt compares the same way.
  fs->resetCallCounts();
  fs->answerRead(1, {1, 2, 3, 4, 5, 6, 7, 0});
  VOG_EXPECT_OK(salt.saveSalt(value, nullptr));
  EXPECT_EQ(fs->callCount(Op::WriteData) + fs->callCount(Op::CreateData), 0u);
}

// A salt or head that arrives with the wrong shape is read again; one that
// stays so says that it could not be read, never that it differs.
TEST_F(StorageFaultTest, DamagedSaltAndHeadReadsAreReadAgain) {
  RetryEngine::setSleeperForTesting([](double) {});
  VogSalt salt(target, kComputerUUID);
  const Bytes value = {1, 2, 3, 4, 5, 6, 7, 8};
  VOG_ASSERT_OK(salt.saveSalt(value, nullptr));
  const auto remoteSalt = *fs->localPathForPath(fmt::format("/bucket/{}/salt", kComputerUUID));
  auto writeRemoteSalt = [&](const Bytes& b) { VOG_ASSERT_OK(LocalCacheFile::write(remoteSalt, b)); };

  for (bool local : {true, false}) {
    SCOPED_TRACE(local ? "with a local copy" : "without one");
    if (!local) std::filesystem::remove(salt.localPath());
    writeRemoteSalt({});
    test::RepairingDelegate repairing([&] { writeRemoteSalt(value); });
    EXPECT_EQ(salt.saltWithTargetConnectionDelegate(&repairing).value(), value);
    EXPECT_EQ(repairing.questions, 1);
  }
  // Without a local copy there is nothing to put in place of a salt that
  // stays damaged: it could not be read.
  std::filesystem::remove(salt.localPath());
  writeRemoteSalt({});
  fs->resetCallCounts();
  test::RepairingDelegate agreeing;
  auto unreadable = salt.saltWithTargetConnectionDelegate(&agreeing);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().description(),
            fmt::format("the salt at the destination for computer {} could not be read: 0 bytes arrived, not 8",
                        kComputerUUID));
  EXPECT_EQ(fs->callCount(Op::ContentsOfFile), static_cast<std::uint64_t>(DamagedReadRetry::kMaximumReads));
  EXPECT_EQ(fs->callCount(Op::WriteData) + fs->callCount(Op::CreateData), 0u);
  writeRemoteSalt(value);

  auto doze = DozeImpl::create(target, kComputerUUID, nullptr, nullptr, nullptr);
  VOG_ASSERT_OK(doze);
  const BlobKey key = *BlobKey::createWithSHA1(std::string(40, 'a'), StorageType::S3, true, false);
  VOG_ASSERT_OK((*doze)->setHeadBlobKey(key, kBucketUUID));
  const auto head = *fs->localPathForPath(*(*doze)->masterPathForBucketUUID(kBucketUUID));
  const Bytes whole = *LocalCacheFile::read(head).value();
  for (const Bytes& damaged : {Bytes{}, Bytes(whole.begin(), whole.begin() + 20)}) {
    SCOPED_TRACE(damaged.size());
    VOG_ASSERT_OK(LocalCacheFile::write(head, damaged));
    test::RepairingDelegate repairing([&] { VOG_ASSERT_OK(LocalCacheFile::write(head, whole)); });
    auto repaired = DozeImpl::create(target, kComputerUUID, nullptr, nullptr, &repairing);
    EXPECT_EQ((*repaired)->headBlobKeyForBucketUUID(kBucketUUID).value(), key);
    EXPECT_EQ(repairing.questions, 1);
  }
  // A missing head is no damage: it is answered at once.
  std::filesystem::remove(head);
  test::RepairingDelegate unasked;
  auto none = DozeImpl::create(target, kComputerUUID, nullptr, nullptr, &unasked);
  auto missing = (*none)->headBlobKeyForBucketUUID(kBucketUUID);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isErrorWithDomain("DozeErrorDomain", -2));
  EXPECT_EQ(unasked.questions, 0);
  RetryEngine::setSleeperForTesting(nullptr);
}

// A salt stored short or empty (a create cut between its open and its
// write) never encrypted anything: where no head stands against it, it is
// replaced like a missing one; where a head exists that the salt to put
// there does not decrypt, nothing is written. One damaged answer alone is
// no damage.
TEST_F(StorageFaultTest, ASaltStoredDamagedIsRepairedWhereNoHeadStandsAgainstIt) {
  VogSalt salt(target, kComputerUUID);
  const Bytes value = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto remote = *fs->localPathForPath(fmt::format("/bucket/{}/salt", kComputerUUID));
  auto storeRemote = [&](const Bytes& b) {
    std::filesystem::create_directories(remote.parent_path());
    VOG_ASSERT_OK(LocalCacheFile::write(remote, b));
  };
  struct Case {
    const char* name;
    Bytes stored;
    int how;  // 0: a job with the local copy, 1: saveSalt, 2: a new salt
  };
  for (const Case& c : {Case{"empty, a job puts the local copy back", {}, 0},
                        Case{"three bytes, saveSalt", {1, 2, 3}, 1}, Case{"empty, a new salt", {}, 2}}) {
    SCOPED_TRACE(c.name);
    storeRemote(c.stored);
    VOG_ASSERT_OK(LocalCacheFile::write(salt.localPath(), value));
    Bytes expected = value;
    if (c.how == 0) {
      EXPECT_EQ(salt.saltWithTargetConnectionDelegate(nullptr).value(), value);
    } else if (c.how == 1) {
      VOG_EXPECT_OK(salt.saveSalt(value, nullptr));
    } else {
      auto made = salt.createSaltWithTargetConnectionDelegate(nullptr);
      ASSERT_TRUE(made.has_value()) << made.error().description();
      expected = *made;
    }
    EXPECT_EQ(*LocalCacheFile::read(remote).value(), expected);
    EXPECT_EQ(*LocalCacheFile::read(salt.localPath()).value(), expected);
  }

  // One damaged answer, then the stored salt: nothing is written.
  fs->resetCallCounts();
  fs->answerRead(1, {});
  VOG_EXPECT_OK(salt.saveSalt(*LocalCacheFile::read(remote).value(), nullptr));
  EXPECT_EQ(fs->callCount(Op::WriteData) + fs->callCount(Op::CreateData) + fs->callCount(Op::RemoveItem), 0u);

  // A head encrypted under some salt, and no password to tell which: the
  // damaged salt stays as it is, and the job says why.
  auto doze = DozeImpl::create(target, kComputerUUID, nullptr, nullptr, nullptr);
  VOG_ASSERT_OK(doze);
  ASSERT_TRUE(
      (*doze)
          ->setHeadBlobKey(*BlobKey::createWithSHA1(std::string(40, 'a'), StorageType::S3, true, false), kBucketUUID)
          .has_value());
  storeRemote({});
  auto refused = salt.saveSalt(value, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().description().rfind(
                fmt::format("the salt at the destination for computer {} could not be read: 0 bytes arrived, not 8, "
                            "and the salt to put there (0102030405060708) does not decrypt the head of folder {}",
                            kComputerUUID, kBucketUUID),
                0),
            0u)
      << refused.error().description();
  EXPECT_TRUE(LocalCacheFile::read(remote).value()->empty());
}

// A server that refuses the create-only write gets the salt by a plain
// write after the same checks; every write is read back. What fails says why.
TEST_F(StorageFaultTest, ASaltGoesByAPlainWriteWhereTheConditionIsRefusedAndIsReadBack) {
  VogSalt salt(target, kComputerUUID);
  const Bytes value = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes other = {9, 9, 9, 9, 9, 9, 9, 9};
  const auto remote = *fs->localPathForPath(fmt::format("/bucket/{}/salt", kComputerUUID));
  const Error refusedCondition("S3ServiceErrorDomain", ErrorCode::ConditionRefused,
                               "the destination does not take create-only writes of /bucket/salt (Not Implemented)");
  auto reset = [&] {
    std::filesystem::remove(remote);
    std::filesystem::remove(salt.localPath());
    fs->clearFaults();
    fs->resetCallCounts();
  };

  reset();
  fs->failCall(Op::CreateData, 1, refusedCondition);
  VOG_ASSERT_OK(salt.saveSalt(value, nullptr));
  EXPECT_EQ(fs->callCount(Op::WriteData), 1u);
  EXPECT_EQ(*LocalCacheFile::read(remote).value(), value);
  EXPECT_EQ(*LocalCacheFile::read(salt.localPath()).value(), value);
  // Reads: two that found nothing, one back.
  EXPECT_EQ(fs->callCount(Op::ContentsOfFile), 3u);

  reset();
  fs->failCall(Op::CreateData, 1, refusedCondition);
  fs->failCall(Op::WriteData, 1, injected());
  auto failed = salt.saveSalt(value, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().description(),
            fmt::format("could not put the salt for computer {} at the destination: the destination does not take "
                        "create-only writes of /bucket/salt (Not Implemented), and a plain write failed: injected "
                        "fault",
                        kComputerUUID));
  EXPECT_FALSE(std::filesystem::exists(remote));
  EXPECT_FALSE(std::filesystem::exists(salt.localPath()));

  // Another set-up's salt reads back, twice (a server that ignores the
  // condition let both write): this one is not kept.
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "after a plain write" : "after a create-only write");
    reset();
    if (refused) fs->failCall(Op::CreateData, 1, refusedCondition);
    fs->answerRead(3, other);
    fs->answerRead(4, other);
    auto raced = salt.saveSalt(value, nullptr);
    ASSERT_FALSE(raced.has_value());
    EXPECT_EQ(raced.error().description(),
              fmt::format("salt at the destination (0909090909090909) differs from the local salt (0102030405060708) "
                          "for computer {} right after it was written (another set-up may have written its own at "
                          "the same time)",
                          kComputerUUID));
    EXPECT_FALSE(std::filesystem::exists(salt.localPath()));
  }
}

TEST_F(StorageFaultTest, OlderObjectPathsAreTriedInTheirLayoutsOrder) {
  const Bytes data = bytesFromString("old layout");
  const std::string s = *SHA1Hash::hashData(data);
  struct Case {
    std::string endpoint;
    std::int32_t type;
    std::string path;                 // where the object is
    std::vector<std::string> tried;   // paths read, in order, when it is missing
  };
  const std::string c = kComputerUUID;
  const std::vector<Case> cases = {
      {"sftp://u@h/base", 1, fmt::format("/base/{}/objects/{}/{}", c, s.substr(0, 2), s.substr(2)),
       {fmt::format("/base/{}/objects/{}", c, s),
        fmt::format("/base/{}/objects/{}/{}/{}", c, s.substr(0, 2), s.substr(2, 2), s.substr(4))}},
      {"dropbox://u@h/base", 7, fmt::format("/base/{}/objects/{}/{}", c, s.substr(0, 2), s.substr(2)),
       {fmt::format("/base/{}/objects/{}/{}/{}", c, s.substr(0, 2), s.substr(2, 2), s.substr(4)),
        fmt::format("/base/{}/objects/{}", c, s)}},
      {"onedrive://u@h/base", 8, fmt::format("/base/{}/objects/{}", c, s),
       {fmt::format("/base/{}/objects/{}/{}", c, s.substr(0, 2), s.substr(2))}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.endpoint);
    std::filesystem::remove_all(destination.path() / "base");
    Target t = test::makeTarget(k.endpoint);
    ASSERT_EQ(t.targetType(), k.type);
    auto doze = makeDoze(nullptr, &t);
    EXPECT_EQ(*doze->objectPathForSHA1(s, StorageType::S3Glacier), k.path) << "no glacier area at these providers";
    EXPECT_EQ(doze->legacyObjectPathsForSHA1(s), k.tried);
    for (const std::string& older : k.tried) {
      std::filesystem::remove_all(destination.path() / "base");
      VOG_ASSERT_OK(fs->writeData(data, older, nullptr, nullptr));
      EXPECT_EQ(*doze->dataForSHA1(s, StorageType::S3), data);
      EXPECT_TRUE(doze->containsObjectForSHA1(s, StorageType::S3, true)->exists);
    }
    std::filesystem::remove_all(destination.path() / "base");
    const auto reads = fs->callCount(Op::ContentsOfFile);
    auto missing = doze->dataForSHA1(s, StorageType::S3);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().localizedDescription(), "object not found at target for SHA1 " + s);
    EXPECT_EQ(fs->callCount(Op::ContentsOfFile) - reads, 1 + k.tried.size());
    // A failure other than "missing" is handed on at once.
    fs->failCall(Op::ContentsOfFile, fs->callCount(Op::ContentsOfFile) + 1, injected());
    auto failed = doze->dataForSHA1(s, StorageType::S3);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code(), -5);
  }
}

}  // namespace
}  // namespace vog
