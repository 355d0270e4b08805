// The storage layer, object sets, salt and pack sets at an S3 destination:
// one moto_server for the program, one S3 bucket per test. Covers the path
// layout, the head and reflog, standalone objects of both storage areas, the
// Glacier storage class with restores, the local pack cache and its checks.
#include <gtest/gtest.h>

#include "support/PeerProcess.h"
#include "support/ResultAssertions.h"

#include <fmt/format.h>

#include "destinations/TargetConnection.h"
#include "groundwork/crypto/SHA1Hash.h"
#include "groundwork/s3/S3Service.h"
#include "repository/DozeImpl.h"
#include "repository/LocalCacheFile.h"
#include "repository/PackSet.h"
#include "repository/TargetObjectSet.h"
#include "repository/UserAndComputer.h"
#include "repository/VogSalt.h"
#include "StorageTestSupport.h"

namespace vog {
namespace {

using test::kBucketUUID;
using test::kComputerUUID;

// Runs the storage classes against a real HTTP S3 server and checks both what they return and what
// they leave behind. SetUp gives each test its own bucket, a target that points at it and a
// separate S3Service. The tests drive DozeImpl, PackSet, TargetObjectSet and VogSalt through the
// target, then use that service to look at the bucket directly, or to add, damage and delete
// objects without the class under test knowing. Fresh instances made by the helpers share only the
// bucket and the cache folder, which shows what was persisted and what was merely held in memory.
class StorageS3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    moto = test::sharedMoto();
    if (moto == nullptr) VOG_SKIP_FOR_MISSING_PEER("moto_server did not start");
    test::useInMemoryKeychain();
    // The server outlives a single test, so the name must not repeat within the process: the first
    // test gets "st1", the next "st2", and objects left by one never show up in another's listing.
    bucket = fmt::format("st{}", ++counter);
    target = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto->port(), bucket));
    // The secret is set before target.s3() is called, since the service is built from the target
    // as it stands at that moment.
    VOG_ASSERT_OK(target.setSecret("secret", {}));
    auto service = target.s3();
    ASSERT_TRUE(service.has_value()) << service.error().localizedDescription();
    s3 = std::move(*service);
    VOG_ASSERT_OK(s3->createS3Bucket(bucket, std::nullopt, nullptr));
  }

  // A null set means that the new instance has no object set for that area. Every call builds a
  // new instance, so nothing an earlier one remembered, such as a restore already requested,
  // carries over.
  std::unique_ptr<DozeImpl> makeDoze(std::shared_ptr<TargetObjectSet> standard = nullptr,
                                     std::shared_ptr<TargetObjectSet> glacier = nullptr) {
    auto doze = DozeImpl::create(target, kComputerUUID, std::move(standard), std::move(glacier), nullptr);
    VOG_EXPECT_OK(doze);
    return std::move(*doze);
  }
  // With reload false the set comes from its cache file when that file is usable; with true the
  // destination is listed. A failure is reported as a test failure and gives a null pointer.
  std::shared_ptr<TargetObjectSet> makeSet(StorageType storageType, bool reload = false) {
    auto set = TargetObjectSet::create(target, storageType, kComputerUUID, reload, nullptr);
    EXPECT_TRUE(set.has_value()) << set.error().localizedDescription();
    return set ? std::shared_ptr<TargetObjectSet>(std::move(*set)) : nullptr;
  }
  // A request that fails counts as "not there", so a false result alone does not tell absence from
  // an error.
  bool exists(const std::string& path) { return s3->containsObjectAtPath(path, nullptr, nullptr).value_or(false); }

  static inline int counter = 0;
  // Not owned: the server is shared by the whole program, and the fixture must not stop or delete
  // it.
  test::PeerProcess* moto = nullptr;
  test::ScratchLibrary library;
  // Only an initial value; SetUp replaces it once the server's port and the bucket name are known.
  Target target = test::makeTarget("http://127.0.0.1/none");
  std::string bucket;
  std::unique_ptr<S3Service> s3;
};

TEST_F(StorageS3Test, HeadAndReflogLiveUnderTheComputerAndFolder) {
  auto doze = makeDoze();
  const std::string head = fmt::format("/{}/{}/bucketdata/{}/refs/heads/master", bucket, kComputerUUID, kBucketUUID);
  EXPECT_EQ(*doze->masterPathForBucketUUID(kBucketUUID), head);
  auto missing = doze->headBlobKeyForBucketUUID(kBucketUUID);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isErrorWithDomain("DozeErrorDomain", -2));

  const std::string sha1(40, 'e');
  auto key = BlobKey::createWithSHA1(sha1, StorageType::S3Glacier, true, true);
  VOG_ASSERT_OK(doze->setHeadBlobKey(*key, kBucketUUID));
  // The stored text is the 40 digits plus "Y" for a stretched key, 41 bytes in all. It carries no
  // storage type, so the type checked below cannot have come from the saved key.
  EXPECT_EQ(*s3->dataAtPath(head, nullptr), bytesFromString(sha1 + "Y"));
  auto read = doze->headBlobKeyForBucketUUID(kBucketUUID);
  VOG_ASSERT_OK(read);
  EXPECT_EQ(read->sha1(), sha1);
  EXPECT_TRUE(read->stretchEncryptionKey());
  EXPECT_EQ(storageTypeValue(read->storageType()), 1u);

  struct Case {
    std::string text;
    bool ok;
    bool stretched;
  };
  for (const Case& c : {Case{sha1 + "\n", true, false}, Case{sha1, true, false}, Case{sha1.substr(1), false, false},
                        Case{sha1 + "Yjunk", true, true}}) {
    // Written straight to the bucket to try texts setHeadBlobKey would not produce. Only a "Y"
    // right after the 40 digits means stretched: a newline there or nothing at all gives an
    // unstretched key, text after the "Y" is ignored, and 39 digits are refused.
    VOG_ASSERT_OK(s3->putData(bytesFromString(c.text), head, nullptr));
    auto k = doze->headBlobKeyForBucketUUID(kBucketUUID);
    ASSERT_EQ(k.has_value(), c.ok) << c.text;
    if (k) {
      EXPECT_EQ(k->stretchEncryptionKey(), c.stretched);
    }
  }
  VOG_ASSERT_OK(doze->deleteHeadBlobKeyForBucketUUID(kBucketUUID));
  EXPECT_FALSE(exists(head));
  // The UUID becomes part of a path, so one holding "../" is refused before any path is built from
  // it.
  EXPECT_FALSE(doze->masterPathForBucketUUID("../../x").has_value());

  ASSERT_TRUE(
      doze->putReflogItem(bytesFromString("<plist version=\"1.0\"><dict><key>k</key><string>v</string></dict></plist>"),
                          kBucketUUID)
          .has_value());
  auto ids = doze->reflogEntryIdsForBucketUUID(kBucketUUID);
  VOG_ASSERT_OK(ids);
  ASSERT_EQ(ids->size(), 1u);
  // Entry ids count seconds from a point 978307200 seconds after the Unix epoch, so the clock is
  // shifted by the same amount: Unix time 1700000000 would give an id near 721692800. The 5 second
  // tolerance covers the time between writing and checking.
  const double seconds = Date::now().timeIntervalSince1970() - 978307200.0;
  EXPECT_NEAR(std::stod((*ids)[0]), seconds, 5.0);
  // Ids are whole seconds; a fraction would put a dot into the entry's name.
  EXPECT_EQ((*ids)[0].find('.'), std::string::npos);
  auto entry = doze->reflogEntryWithId((*ids)[0], kBucketUUID);
  VOG_ASSERT_OK(entry);
  EXPECT_EQ(entry->stringValueForKey("k"), "v");
}

TEST_F(StorageS3Test, ObjectsOfEachAreaAreCheckedOnlyAgainstThatAreasSet) {
  auto standard = makeSet(StorageType::S3);
  auto glacier = makeSet(StorageType::S3Glacier);
  const Bytes data = bytesFromString("object bytes");
  const std::string sha1 = *SHA1Hash::hashData(data);
  {
    auto doze = makeDoze(standard, nullptr);
    EXPECT_EQ(*doze->objectPathForSHA1(sha1, StorageType::S3), fmt::format("/{}/{}/objects/{}", bucket, kComputerUUID, sha1));
    EXPECT_EQ(*doze->objectPathForSHA1(sha1, StorageType::S3Glacier),
              fmt::format("/{}/glacier/{}/objects/{}", bucket, kComputerUUID, sha1));
    // A value outside the enumeration's expected areas must give an error rather than fall back to
    // one of the two folders.
    auto refused = doze->objectPathForSHA1(sha1, static_cast<StorageType>(7));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().localizedDescription().find("must be S3 or S3Glacier"), std::string::npos);
    EXPECT_FALSE(doze->putData(data, sha1, static_cast<StorageType>(7)).has_value());
    // Unlike the path and put calls, a presence check on an unknown type is no error but a plain
    // "no", even when forced. The next line shows the opposite for Glacier: it is answered "yes"
    // although nothing has been stored yet.
    EXPECT_FALSE(doze->containsObjectForSHA1(sha1, static_cast<StorageType>(9), true)->exists);
    EXPECT_TRUE(doze->containsObjectForSHA1(sha1, StorageType::Glacier, false)->exists);

    VOG_ASSERT_OK(doze->putData(data, sha1, StorageType::S3));
    // The set is shared with the doze through the pointer, so a successful put shows up here
    // without a reload.
    EXPECT_TRUE(standard->containsSHA1(sha1));
    // No glacier set given: the standard area's set must not answer for the
    // "glacier/" area, where the object is not.
    EXPECT_FALSE(doze->containsObjectForSHA1(sha1, StorageType::S3Glacier, false)->exists);
    auto presence = doze->containsObjectForSHA1(sha1, StorageType::S3, false);
    VOG_ASSERT_OK(presence);
    EXPECT_TRUE(presence->exists);
    // The size is optional in the answer, so value_or(0) turns a missing size into a mismatch
    // instead of a crash.
    EXPECT_EQ(presence->dataSize.value_or(0), data.size());
    EXPECT_EQ(*doze->dataForSHA1(sha1, StorageType::S3), data);
    auto missing = doze->dataForSHA1(sha1, StorageType::S3Glacier);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().localizedDescription(), "object not found at target for SHA1 " + sha1);
  }
  {
    auto doze = makeDoze(standard, glacier);
    // The same SHA1 is already in the standard set, yet the glacier set is still empty, so the
    // answer is "no" until the put below adds it there.
    EXPECT_FALSE(doze->containsObjectForSHA1(sha1, StorageType::S3Glacier, false)->exists);
    VOG_ASSERT_OK(doze->putData(data, sha1, StorageType::S3Glacier));
    EXPECT_TRUE(glacier->containsSHA1(sha1));
    EXPECT_TRUE(exists(fmt::format("/{}/glacier/{}/objects/{}", bucket, kComputerUUID, sha1)));
  }
  // A set that lacks an object answers NO without asking; forced, the destination is asked.
  const Bytes other = bytesFromString("stored by someone else");
  const std::string otherSHA1 = *SHA1Hash::hashData(other);
  // Put directly through the service, so neither the set in memory nor its cache file learns of
  // this object.
  ASSERT_TRUE(s3->putData(other, fmt::format("/{}/{}/objects/{}", bucket, kComputerUUID, otherSHA1), nullptr)
                  .has_value());
  auto doze = makeDoze(standard, glacier);
  EXPECT_FALSE(doze->containsObjectForSHA1(otherSHA1, StorageType::S3, false)->exists);
  EXPECT_TRUE(doze->containsObjectForSHA1(otherSHA1, StorageType::S3, true)->exists);

  // Loaded again from the cache file, and listed again from the destination.
  auto reloaded = makeSet(StorageType::S3);
  EXPECT_TRUE(reloaded->containsSHA1(sha1));
  // The forced check above found this object at the destination but did not add it to the cache
  // file.
  EXPECT_FALSE(reloaded->containsSHA1(otherSHA1));
  auto listed = makeSet(StorageType::S3, true);
  EXPECT_TRUE(listed->containsSHA1(otherSHA1));
  // Two objects: the one put through the doze and the one put directly. The glacier listing below
  // counts only its own area and finds one.
  EXPECT_EQ(listed->count(), 2u);
  auto listedGlacier = makeSet(StorageType::S3Glacier, true);
  EXPECT_EQ(listedGlacier->count(), 1u);
}

TEST_F(StorageS3Test, ColdObjectsAndPacksAreRestoredBeforeTheyAreRead) {
  auto doze = makeDoze();
  const Bytes data = bytesFromString("cold object");
  const std::string sha1 = *SHA1Hash::hashData(data);
  VOG_ASSERT_OK(doze->putData(data, sha1, StorageType::S3Glacier));
  // Uploading to the glacier area does not by itself make the object cold here, so the class is
  // changed by hand to get one that needs a restore.
  VOG_ASSERT_OK(s3->setStorageClass("GLACIER", *doze->objectPathForSHA1(sha1, StorageType::S3Glacier), nullptr));
  EXPECT_FALSE(*doze->isObjectDownloadableForSHA1(sha1, StorageType::S3Glacier));
  auto cold = doze->dataForSHA1(sha1, StorageType::S3Glacier);
  ASSERT_FALSE(cold.has_value());
  // A cold object has its own code, -24, so a caller can tell "restore it first" from "not there",
  // which is -2.
  EXPECT_TRUE(cold.error().isErrorWithDomain("DozeErrorDomain", -24));
  VOG_ASSERT_OK(doze->restoreObjectForSHA1(sha1, 3, StorageType::S3Glacier));
  // The test server finishes a restore at once, which is why the object can be read here without
  // waiting.
  EXPECT_TRUE(*doze->isObjectDownloadableForSHA1(sha1, StorageType::S3Glacier));
  EXPECT_EQ(*doze->dataForSHA1(sha1, StorageType::S3Glacier), data);
  auto gone = doze->restoreObjectForSHA1(std::string(40, '0'), 3, StorageType::S3Glacier);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code(), -2);

  // A pack of the Glacier storage class; its index lies in the standard area.
  PackSet set(*doze, StorageType::S3Glacier, std::string(kBucketUUID) + "-blobs", false, false);
  VOG_ASSERT_OK(set.putData(data, sha1));
  VOG_ASSERT_OK(set.commit());
  auto packIds = doze->packIdsForPackSet(std::string(kBucketUUID) + "-blobs", StorageType::S3Glacier);
  ASSERT_EQ(packIds->size(), 1u);
  const PackId packId = *packIds->begin();
  const std::string packPath = *doze->s3PathForPackId(packId, "pack", StorageType::S3Glacier);
  EXPECT_EQ(packPath, fmt::format("/{}/glacier/{}/packsets/{}/{}.pack", bucket, kComputerUUID,
                                  packId.packSetName(), packId.packSHA1()));
  // Keeping the index in the standard area means it stays readable while the pack itself is cold.
  EXPECT_TRUE(exists(fmt::format("/{}/{}/packsets/{}/{}.index", bucket, kComputerUUID, packId.packSetName(),
                                 packId.packSHA1())));
  VOG_ASSERT_OK(s3->setStorageClass("GLACIER", packPath, nullptr));
  auto fresh = makeDoze();
  EXPECT_FALSE(*fresh->isPackDownloadableWithId(packId, StorageType::S3Glacier));
  VOG_ASSERT_OK(fresh->restorePackWithId(packId, 2, StorageType::S3Glacier));
  // A second request is not sent: deleting the pack would make it fail.
  VOG_ASSERT_OK(s3->deletePath(packPath, nullptr));
  VOG_EXPECT_OK(fresh->restorePackWithId(packId, 2, StorageType::S3Glacier));
  // A new instance has no memory of the earlier request, so it asks the destination and finds the
  // pack gone. This proves that the success just above came from what "fresh" remembered.
  auto missing = makeDoze()->restorePackWithId(packId, 2, StorageType::S3Glacier);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isErrorWithDomain("DozeErrorDomain", -2));
  // Glacier is a known type and gets a plain "no", while the value 5 on the next line is refused
  // with an error.
  EXPECT_EQ(*fresh->isPackDownloadableWithId(packId, StorageType::Glacier), false);
  EXPECT_FALSE(fresh->isPackDownloadableWithId(packId, static_cast<StorageType>(5)).has_value());
}

TEST_F(StorageS3Test, PacksAreListedStrictlyAndKeptLocallyOnlyWhenTheyMatchTheirName) {
  auto doze = makeDoze();
  const std::string name = std::string(kBucketUUID) + "-trees";
  // The first flag asks for packs to be kept in the local cache, which the checks further down
  // rely on; the Glacier pack set of the previous test passes false.
  PackSet set(*doze, StorageType::S3, name, true, false);
  std::vector<Bytes> objects;
  for (int i = 0; i < 20; ++i) objects.push_back(bytesFromString(fmt::format("object {}", i)));
  for (const Bytes& o : objects) VOG_ASSERT_OK(set.putData(o, *SHA1Hash::hashData(o)));
  VOG_ASSERT_OK(set.commit());

  const std::string prefix = *doze->packSetPrefix(name, StorageType::S3);
  auto packIds = doze->packIdsForPackSet(name, StorageType::S3);
  ASSERT_EQ(packIds->size(), 1u);
  const PackId packId = *packIds->begin();
  // Only "<40 lower-case hex>.pack" directly in the folder is a pack.
  for (const std::string& junk : {std::string(40, 'A') + ".pack", std::string(39, 'a') + ".pack",
                                  "sub/" + std::string(40, 'b') + ".pack", std::string(40, 'c') + ".index",
                                  std::string(40, 'd') + ".pack.tmp"}) {
    // Each name breaks one part of the rule: upper-case digits, 39 digits, a subfolder, another
    // extension, and text after the extension. The listing below must still give just the one real
    // pack.
    VOG_ASSERT_OK(s3->putData(bytesFromString("x"), prefix + junk, nullptr));
  }
  EXPECT_EQ(*doze->packIdsForPackSet(name, StorageType::S3), std::set<PackId>{packId});
  // This overload filters a list of paths it is given, so the prefix match can be checked without
  // the server. Read as a pattern, "/a.b" would also accept "/aXb".
  const auto listed = DozeImpl::packIdsForPackSet(name, "/a.b/c/packsets/n/",
                                                  {"/a.b/c/packsets/n/" + packId.packSHA1() + ".pack",
                                                   "/aXb/c/packsets/n/" + std::string(40, 'e') + ".pack"});
  EXPECT_EQ(listed.size(), 1u) << "a dot in the prefix matches only a dot";

  // Saved to the cache when asked: objects come from the local copy even with the destination gone.
  const std::string packPath = *doze->s3PathForPackId(packId, "pack", StorageType::S3);
  const std::string cachePack = *doze->cachePathForPackId(packId, "pack", StorageType::S3);
  const std::string cacheIndex = *doze->cachePathForPackId(packId, "index", StorageType::S3);
  // Locally the SHA1 is split after two digits, so "ab12..." is kept as "ab/12....pack"; at the
  // destination the name stays whole.
  EXPECT_EQ(cachePack, fmt::format("{}/{}/{}/packsets/{}/{}/{}.pack", library.cache().string(), test::kTargetUUID,
                                   kComputerUUID, name, packId.packSHA1().substr(0, 2), packId.packSHA1().substr(2)));
  ASSERT_TRUE(std::filesystem::exists(cachePack));
  ASSERT_TRUE(std::filesystem::exists(cacheIndex));
  VOG_ASSERT_OK(s3->deletePath(packPath, nullptr));
  {
    auto againDoze = makeDoze();
    PackSet again(*againDoze, StorageType::S3, name, true, false);
    // Listing no longer shows the pack; the object is gone from the set...
    EXPECT_FALSE(*again.containsBlobForSHA1(*SHA1Hash::hashData(objects[3])));
  }
  // The bytes of the local copy go back up, so the destination again holds a pack that matches its
  // name.
  VOG_ASSERT_OK(s3->putData(*LocalCacheFile::read(cachePack).value(), packPath, nullptr));
  {
    auto reader = makeDoze();
    PackSet again(*reader, StorageType::S3, name, true, false);
    // The set has to know the pack before it is deleted from the bucket. In the other order the
    // listing would lack it, and the reads below would find nothing, as in the block above.
    ASSERT_TRUE(*again.containsBlobForSHA1(*SHA1Hash::hashData(objects[3])));
    VOG_ASSERT_OK(s3->deletePath(packPath, nullptr));  // listed, then removed: read locally
    for (const Bytes& o : objects) EXPECT_EQ(*again.dataForSHA1(*SHA1Hash::hashData(o), false), o);
  }

  // A damaged local copy is not used: it is fetched again (and kept) when it does not match.
  Bytes damaged = *LocalCacheFile::read(cachePack).value();
  // Flipping one bit keeps the length, so only comparing the content with the SHA1 in the name can
  // reveal the damage. The same XOR further down restores the byte.
  damaged[40] ^= 1;
  VOG_ASSERT_OK(LocalCacheFile::write(cachePack, damaged));
  {
    auto reader = makeDoze();
    auto read = reader->packDataForPackId(packId, StorageType::S3);
    EXPECT_FALSE(read.has_value()) << "the destination no longer has it either";
    EXPECT_FALSE(std::filesystem::exists(cachePack)) << "the damaged copy was removed";
  }
  VOG_ASSERT_OK(s3->putData(damaged, packPath, nullptr));  // now damaged remotely too
  {
    auto reader = makeDoze();
    auto read = reader->packDataForPackId(packId, StorageType::S3);
    VOG_ASSERT_OK(read);
    // The mismatch does not fail the read: the caller still gets the downloaded bytes, and only
    // the copy in the cache is withheld.
    EXPECT_FALSE(std::filesystem::exists(cachePack)) << "a copy that does not match is not kept";
  }
  Bytes good = damaged;
  good[40] ^= 1;
  VOG_ASSERT_OK(s3->putData(good, packPath, nullptr));
  {
    auto reader = makeDoze();
    ASSERT_EQ(*reader->packDataForPackId(packId, StorageType::S3), good);
    EXPECT_TRUE(std::filesystem::exists(cachePack));
    // An entry beyond the pack's end is refused, locally and after a download.
    for (std::uint64_t offset : {good.size() - 5, good.size() + 100, std::uint64_t{3}}) {
      // With a length of 5, the first offset ends exactly at the pack's last byte, the second
      // starts past the end, and the third lies near the front. All three give -29, so fitting
      // inside the file is not enough for an entry to be accepted.
      auto outside = reader->dataForPackIndexEntry(PackIndexEntry(packId, offset, 5, std::string(40, 'a')), StorageType::S3);
      ASSERT_FALSE(outside.has_value());
      EXPECT_EQ(outside.error().code(), -29) << offset;
    }
  }
  // An index kept locally that does not match its count or trailer is fetched again.
  Bytes index = *LocalCacheFile::read(cacheIndex).value();
  Bytes broken = index;
  // The last byte belongs to the trailer, so the length and the count stay right and the trailer
  // check alone has to notice.
  broken[broken.size() - 1] ^= 1;
  VOG_ASSERT_OK(LocalCacheFile::write(cacheIndex, broken));
  EXPECT_EQ(*makeDoze()->indexDataForPackId(packId), index);
  // The repaired index also replaces the broken file, so the next read can use the local copy
  // again.
  EXPECT_EQ(*LocalCacheFile::read(cacheIndex).value(), index);

  // Deleting removes the local copy and the destination's file.
  VOG_ASSERT_OK(doze->deleteIndex(packId));
  EXPECT_FALSE(std::filesystem::exists(cacheIndex));
  EXPECT_FALSE(exists(*doze->s3PathForPackId(packId, "index", StorageType::S3)));
  // Deleting an index that is already gone succeeds, so a deletion can be repeated.
  VOG_EXPECT_OK(doze->deleteIndex(packId));
  // Removing the index leaves the pack itself in place, with its full size.
  EXPECT_EQ(*doze->sizeOfPackWithId(packId, StorageType::S3), good.size());
}

TEST_F(StorageS3Test, UnreferencedObjectsAreRemovedAndTheCacheFileRewritten) {
  auto standard = makeSet(StorageType::S3);
  auto doze = makeDoze(standard);
  std::vector<std::string> sha1s;
  for (int i = 0; i < 5; ++i) {
    const Bytes data = bytesFromString(fmt::format("unreferenced {}", i));
    sha1s.push_back(*SHA1Hash::hashData(data));
    VOG_ASSERT_OK(doze->putData(data, sha1s.back(), StorageType::S3));
  }
  // The argument names the objects to keep, not those to delete: of five, the first two survive,
  // in the bucket as well as in the set.
  VOG_ASSERT_OK(standard->deleteS3ObjectsWithSHA1sNotInSet({sha1s[0], sha1s[1]}, nullptr));
  EXPECT_EQ(standard->count(), 2u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(exists(*doze->objectPathForSHA1(sha1s[i], StorageType::S3)), i < 2) << i;
  auto reloaded = makeSet(StorageType::S3);
  // Loading from the cache file gives 2 as well, so the deletion was written to disk and not just
  // applied in memory.
  EXPECT_EQ(reloaded->count(), 2u);
  // No temporary file may stay beside the cache file once it has been rewritten.
  EXPECT_FALSE(std::filesystem::exists(standard->cachePath() + ".tmp"));

  // A file cut inside an object record is refused; the destination is listed and the file written whole.
  const auto length = std::filesystem::file_size(standard->cachePath());
  // Cutting 3 bytes leaves the last record incomplete while everything before it is still
  // readable, so a loader that stopped quietly at the cut would report one object too few.
  ASSERT_EQ(::truncate(standard->cachePath().c_str(), static_cast<off_t>(length - 3)), 0);
  auto relisted = makeSet(StorageType::S3);
  EXPECT_EQ(relisted->count(), 2u);
  // The same two objects give a file of the same length, which shows that the cut file was
  // replaced and not just ignored.
  EXPECT_EQ(std::filesystem::file_size(standard->cachePath()), length);
}

TEST_F(StorageS3Test, TheSaltIsCopiedBetweenDestinationAndLocalCopyButNeverReplaced) {
  VogSalt salt(target, kComputerUUID);
  const std::string local = salt.localPath();
  EXPECT_EQ(local, fmt::format("{}/Vog/Cache.noindex/{}/{}/salt.dat", library.path().string(), test::kTargetUUID,
                               kComputerUUID));
  auto none = salt.saltWithTargetConnectionDelegate(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), -2);
  // A lookup that finds no salt must not leave an empty or partial local file behind, since later
  // lookups try the local copy first.
  EXPECT_FALSE(std::filesystem::exists(local));

  const Bytes first = {1, 2, 3, 4, 5, 6, 7, 8};
  // One call stores the salt in both places, at the destination and in the local file.
  VOG_ASSERT_OK(salt.saveSalt(first, nullptr));
  const std::string remote = fmt::format("/{}/{}/salt", bucket, kComputerUUID);
  EXPECT_EQ(*s3->dataAtPath(remote, nullptr), first);
  EXPECT_EQ(*LocalCacheFile::read(local).value(), first);
  VOG_ASSERT_OK(salt.saveSalt(first, nullptr));  // the same: nothing to do

  const Bytes second = {9, 9, 9, 9, 9, 9, 9, 9};
  auto refused = salt.saveSalt(second, nullptr);
  ASSERT_FALSE(refused.has_value());
  // The message shows both salts in hex, the one in place and the one refused, so the two can be
  // compared.
  EXPECT_NE(refused.error().localizedDescription().find("0102030405060708"), std::string::npos);
  EXPECT_NE(refused.error().localizedDescription().find("0909090909090909"), std::string::npos);
  EXPECT_EQ(*s3->dataAtPath(remote, nullptr), first);
  // Creating is refused as well while a salt exists. A new one would change the salt under data
  // already written with the old one.
  EXPECT_FALSE(salt.createSaltWithTargetConnectionDelegate(nullptr).has_value());
  EXPECT_FALSE(salt.saveSalt(Bytes{1, 2, 3}, nullptr).has_value());

  // The local copy answers without the destination; deleting leaves it.
  VOG_ASSERT_OK(salt.deleteSalt());
  EXPECT_EQ(*salt.saltWithTargetConnectionDelegate(nullptr), first);
  // With the destination's salt deleted there is nothing to conflict with, so saving the local
  // copy puts the same 8 bytes back.
  VOG_ASSERT_OK(salt.saveSalt(*salt.saltWithTargetConnectionDelegate(nullptr), nullptr));
  EXPECT_EQ(*s3->dataAtPath(remote, nullptr), first);

  // A local copy that is not 8 bytes is ignored; the destination's is fetched and kept.
  VOG_ASSERT_OK(LocalCacheFile::write(local, Bytes{1, 2, 3}));
  EXPECT_EQ(*salt.saltWithTargetConnectionDelegate(nullptr), first);
  EXPECT_EQ(*LocalCacheFile::read(local).value(), first);
  // A missing local file takes the same path as a malformed one: fetch from the destination, then
  // write the local copy.
  std::filesystem::remove(local);
  EXPECT_EQ(*salt.saltWithTargetConnectionDelegate(nullptr), first);
  EXPECT_TRUE(std::filesystem::exists(local));
}

TEST_F(StorageS3Test, ComputerInformationIsAPropertyListWithOptionalNames) {
  UserAndComputer mine;
  EXPECT_TRUE(mine.userName().has_value());
  EXPECT_TRUE(mine.computerName().has_value());
  auto connection = target.newConnection();
  VOG_ASSERT_OK(connection);
  ASSERT_TRUE((*connection)->saveComputerInfo(UserAndComputer("ann", std::nullopt).toXMLData(), kComputerUUID, nullptr)
                  .has_value());
  auto stored = (*connection)->computerInfoForComputerUUID(kComputerUUID, nullptr);
  VOG_ASSERT_OK(stored);
  const std::string text(stored->begin(), stored->end());
  // A missing name is left out of the property list altogether, not written as an empty string, so
  // it reads back as missing.
  EXPECT_EQ(text.find("computerName"), std::string::npos);
  auto read = UserAndComputer::createWithXMLData(*stored);
  VOG_ASSERT_OK(read);
  EXPECT_EQ(*read, UserAndComputer("ann", std::nullopt));
  EXPECT_EQ(read->description(), "<UserAndComputer: userName=ann computerName=(null)>");
  // A value of the wrong type counts as a missing name and does not spoil the rest: the integer
  // userName is dropped while computerName is still read. Only text that cannot be parsed at all
  // is an error, as the last check shows.
  auto typed = UserAndComputer::createWithXMLData(
      bytesFromString("<plist version=\"1.0\"><dict><key>userName</key><integer>3</integer><key>computerName</key>"
                      "<string>box</string></dict></plist>"));
  VOG_ASSERT_OK(typed);
  EXPECT_FALSE(typed->userName().has_value());
  EXPECT_EQ(typed->computerName(), "box");
  EXPECT_FALSE(UserAndComputer::createWithXMLData(bytesFromString("not xml")).has_value());
}

// The shared moto serves a version 2 signature as the S3 request it is, also
// one whose base64 text holds four "/" and so looks like a version 4
// credential scope (moto does not check these signatures). Unmended, moto
// answered 500 to every copy of such a request, and a job whose retries come
// within the same second (same Date, same signature) failed.
TEST_F(StorageS3Test, TheSharedServerAnswersEveryVersion2Signature) {
  // The script sends the header by hand, because a normal client would compute its own signature.
  // The three signatures hold one slash, four slashes, and four with one at the very start. Each
  // request uses a new connection, so an unread response cannot disturb the next.
  static constexpr const char* kScript = R"(
import http.client, sys
port, bucket = int(sys.argv[1]), sys.argv[2]
for signature in ("AKID:abc/de+f=", "AKID:a/b/c/d/e=", "AKID:/ab+/c/d/e="):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.request("PUT", "/%s/k" % bucket, body=b"x", headers={"Authorization": "AWS " + signature})
    print(connection.getresponse().status, end=" ")
)";
  // Starts at -1 so that a script that never ran cannot pass for one that exited with 0.
  int status = -1;
  EXPECT_EQ(test::runPython(kScript, fmt::format("{} {}", moto->port(), bucket), &status), "200 200 200 ");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vog
