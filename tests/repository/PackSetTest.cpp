// Pack sets over an in-memory storage layer whose object reads go through
// the storage layer's real record reader, with hooks that make packs
// unreadable, indexes fail or packs stay in cold storage.
#include <algorithm>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "groundwork/crypto/SHA1Hash.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/DataInputStream.h"
#include "repository/DozeImpl.h"
#include "repository/PackSet.h"
#include "MemoryDoze.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

class FaultDoze : public test::MemoryDoze {
 public:
  int listings = 0;
  int restoreRequests = 0;
  std::set<PackId> unreadablePacks;                 // object reads answer Doze -2
  std::set<PackId> packNotFound;                    // whole-pack reads answer Doze -2
  std::map<PackId, Error> indexErrors;              // index reads fail so
  std::map<PackId, int> indexNotFoundTimes;         // the next index reads answer -2, this often
  int indexReads = 0;
  bool downloadable = true;                         // cold packs readable
  int downloadableQuestions = 0;
  std::set<PackId> failedWrites;                           // this computer's last write of these failed
  std::map<PackId, std::vector<Result<Bytes>>> packReads;  // the next whole-pack reads answer these, in turn
  int packReadCount = 0;

  bool lastWriteOfPackFailed(const PackId& packId, StorageType) override { return failedWrites.contains(packId); }
  Result<Bytes> packDataForPackId(const PackId& packId, StorageType storageType) override {
    ++packReadCount;
    if (packNotFound.contains(packId)) return fail(errorDomain(), -2, "pack " + packId.description() + " not found");
    if (auto it = packReads.find(packId); it != packReads.end() && !it->second.empty()) {
      Result<Bytes> next = it->second.front();
      it->second.erase(it->second.begin());
      return next;
    }
    return MemoryDoze::packDataForPackId(packId, storageType);
  }

  Result<std::set<PackId>> packIdsForPackSet(std::string_view name, StorageType storageType) override {
    ++listings;
    return MemoryDoze::packIdsForPackSet(name, storageType);
  }
  Result<Bytes> indexDataForPackId(const PackId& packId) override {
    ++indexReads;
    if (auto it = indexErrors.find(packId); it != indexErrors.end()) return fail(it->second);
    if (auto it = indexNotFoundTimes.find(packId); it != indexNotFoundTimes.end() && it->second > 0) {
      --it->second;
      return fail(errorDomain(), -2, "index not found");
    }
    return MemoryDoze::indexDataForPackId(packId);
  }
  Result<bool> isPackDownloadableWithId(const PackId& packId, StorageType storageType) override {
    ++downloadableQuestions;
    if (!downloadable) return false;
    return MemoryDoze::isPackDownloadableWithId(packId, storageType);
  }
  Result<bool> restorePackWithId(const PackId& packId, std::uint64_t days, StorageType storageType) override {
    ++restoreRequests;
    return MemoryDoze::restorePackWithId(packId, days, storageType);
  }
  Result<Bytes> dataForPackIndexEntry(const PackIndexEntry& entry, StorageType storageType) override {
    if (unreadablePacks.contains(entry.packId())) return fail(errorDomain(), -2, "pack gone");
    auto it = packs.find({entry.packId(), storageType});
    if (it == packs.end()) return fail(errorDomain(), -2, "pack not found");
    const Bytes& pack = it->second;
    if (entry.offset() < 16 || entry.offset() + 20 > pack.size()) return fail(errorDomain(), -29, "outside");
    auto stream = DataInputStream::overView(std::span<const std::uint8_t>(pack).subspan(entry.offset()), "blob");
    BufferedInputStream bis(*stream);
    return DozeImpl::packDataFromBufferedInputStream(bis, pack.size() - 20 - entry.offset());
  }
};

std::string fakeSHA1(int n) { return fmt::format("{:040x}", n + 1); }
Bytes filled(std::size_t n, std::uint8_t v = 7) { return Bytes(n, v); }
std::string realSHA1(const Bytes& b) { return *SHA1Hash::hashData(b); }

// Stores the objects in one committed pack of a fresh set (a trees set
// keeps its packs in the cache) and returns that pack's id.
PackId storedPack(FaultDoze& doze, const std::string& packSetName, std::initializer_list<Bytes> objects) {
  PackSet set(doze, StorageType::S3, packSetName, packSetName.ends_with("-trees"), false);
  for (const Bytes& object : objects) EXPECT_TRUE(set.putData(object, realSHA1(object)).has_value());
  EXPECT_TRUE(set.commit().has_value());
  EXPECT_EQ(doze.indexes.size(), 1u);
  return doze.indexes.begin()->first;
}

TEST(PackSetTest, CommitsOnlyWhenTheBuilderPassesFiveMillionBytes) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::size_t packsAfterPuts;
  };
  const Case cases[] = {
      {{4'999'999, 1}, 0},        // exactly 5,000,000: stays open
      {{4'999'999, 2}, 1},        // 5,000,001: committed at once
      {{4'999'999, 1, 1}, 1},     // the next byte commits
      {{5'000'001}, 1},           // one large object alone
  };
  for (const Case& c : cases) {
    FaultDoze doze;
    PackSet set(doze, StorageType::S3, "f-blobs", false, true);
    int n = 0;
    for (std::size_t size : c.sizes) VOG_ASSERT_OK(set.putData(filled(size), fakeSHA1(n++)));
    EXPECT_EQ(doze.packs.size(), c.packsAfterPuts) << c.sizes.size();
    if (c.packsAfterPuts > 0) {
      EXPECT_EQ(set.packBuilder()->size(), 0u);  // a new, empty builder
    }
    // Every object stays findable, committed or not.
    for (int i = 0; i < n; ++i) EXPECT_TRUE(*set.containsBlobForSHA1(fakeSHA1(i)));
  }
}

TEST(PackSetTest, SeedsFromTheFirstPackEndingBelowThreeMillionBytes) {
  struct Case {
    std::uint64_t end;  // offset 16 + data length
    StorageType storageType;
    bool loadExisting;
    bool seeded;
  };
  const Case cases[] = {
      {2'999'999, StorageType::S3, true, true},
      {3'000'000, StorageType::S3, true, false},
      {2'999'999, StorageType::S3Glacier, true, false},
      {2'999'999, StorageType::S3, false, false},
  };
  for (const Case& c : cases) {
    FaultDoze doze;
    PackBuilder builder(doze, c.storageType, "f-blobs", false);
    const Bytes object = filled(c.end - 16);
    builder.addData(object, realSHA1(object));  // seeding checks each object against its SHA-1
    auto packId = builder.commit();
    VOG_ASSERT_OK(packId);
    PackSet set(doze, c.storageType, "f-blobs", false, c.loadExisting);
    auto size = set.containsBlobForSHA1(realSHA1(object));
    ASSERT_TRUE(size.has_value() && *size);
    EXPECT_EQ(**size, c.end - 16);
    EXPECT_EQ(set.packBuilder()->sourcePackId().has_value(), c.seeded) << c.end << " " << storageTypeValue(c.storageType);
  }
}

TEST(PackSetTest, AddsNothingTwiceAndCommitsOnlyWhatChanged) {
  FaultDoze doze;
  PackSet set(doze, StorageType::S3, "f-trees", true, false);
  VOG_ASSERT_OK(set.commit());  // nothing loaded, nothing to do
  EXPECT_TRUE(doze.packs.empty());
  VOG_ASSERT_OK(set.putData(filled(10, 1), fakeSHA1(1)));
  VOG_ASSERT_OK(set.putData(filled(20, 2), fakeSHA1(1)));
  EXPECT_EQ(set.packBuilder()->size(), 10u);
  VOG_ASSERT_OK(set.commit());
  ASSERT_EQ(doze.packs.size(), 1u);
  VOG_ASSERT_OK(set.putData(filled(30, 3), fakeSHA1(1)));  // already in a pack
  EXPECT_EQ(set.packBuilder()->size(), 0u);
  VOG_ASSERT_OK(set.commit());
  EXPECT_EQ(doze.packs.size(), 1u);
  EXPECT_EQ(*set.dataForSHA1(fakeSHA1(1), false), filled(10, 1));
}

TEST(PackSetTest, UncommittedObjectsAreReadableButNotRestorable) {
  FaultDoze doze;
  PackSet set(doze, StorageType::S3, "f-blobs", false, false);
  VOG_ASSERT_OK(set.putData(filled(5, 9), fakeSHA1(4)));
  EXPECT_EQ(*set.dataForSHA1(fakeSHA1(4), false), filled(5, 9));
  auto readable = set.isObjectDownloadableForSHA1(fakeSHA1(4));
  ASSERT_FALSE(readable.has_value());
  EXPECT_TRUE(readable.error().isErrorWithDomain("PackSetErrorDomain", -2));
  auto missing = set.dataForSHA1(fakeSHA1(5), true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().localizedDescription(), fakeSHA1(5) + " not found in packset");

  PackSet glacier(doze, StorageType::Glacier, "f-blobs", false, false);
  auto refused = glacier.dataForSHA1(fakeSHA1(4), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().localizedDescription(), "cannot get pack data directly from Glacier");
}

TEST(PackSetTest, AMissingPackIsRetriedTenTimesWithRetryAndOnceWithout) {
  FaultDoze doze;
  {
    PackSet set(doze, StorageType::S3, "f-blobs", false, false);
    VOG_ASSERT_OK(set.putData(filled(5), fakeSHA1(1)));
    VOG_ASSERT_OK(set.commit());
  }
  doze.unreadablePacks.insert(doze.packs.begin()->first.first);
  for (bool retry : {false, true}) {
    PackSet set(doze, StorageType::S3, "f-blobs", false, false);
    doze.listings = 0;
    auto data = set.dataForSHA1(fakeSHA1(1), retry);
    ASSERT_FALSE(data.has_value());
    EXPECT_TRUE(data.error().isErrorWithDomain("DozeErrorDomain", -2));
    // Each failed attempt drops the index; the next use lists the set again.
    EXPECT_EQ(doze.listings, retry ? 10 : 1);
  }
}

TEST(PackSetTest, ABrokenIndexEntryIsRepairedByRebuildingTheIndexBeforeReplacingIt) {
  FaultDoze doze;
  const Bytes a = filled(100, 1), b = filled(200, 2);
  const PackId packId = storedPack(doze, "f-trees", {a, b});
  Bytes& index = doze.indexes.begin()->second;
  index[1032 + 7] = 17;  // the first entry's offset now points inside its record
  doze.putIndexes = 0;
  PackSet set(doze, StorageType::S3, "f-trees", true, false);
  const std::string first = realSHA1(a) < realSHA1(b) ? realSHA1(a) : realSHA1(b);
  auto data = set.dataForSHA1(first, true);
  ASSERT_TRUE(data.has_value()) << data.error().localizedDescription();
  EXPECT_EQ(*data, first == realSHA1(a) ? a : b);
  EXPECT_EQ(doze.deletedIndexes, 0);
  EXPECT_EQ(doze.putIndexes, 1);
  EXPECT_EQ(doze.deletedPacks, 0);

  // Without retry the repair still happens, but the read reports the entry.
  doze.indexes[packId][1032 + 7] = 17;
  PackSet once(doze, StorageType::S3, "f-trees", true, false);
  auto failed = once.dataForSHA1(first, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), -29);
  EXPECT_EQ(*once.dataForSHA1(first, false), first == realSHA1(a) ? a : b);
}

TEST(PackSetTest, IndexFailuresOtherThanNotFoundFailTheLoad) {
  FaultDoze doze;
  {
    PackSet set(doze, StorageType::S3, "f-blobs", false, false);
    VOG_ASSERT_OK(set.putData(filled(5), fakeSHA1(1)));
    VOG_ASSERT_OK(set.commit());
  }
  const PackId packId = doze.indexes.begin()->first;
  doze.indexErrors.emplace(packId, Error("UnixErrorDomain", 5, "Input/output error"));
  PackSet set(doze, StorageType::S3, "f-blobs", false, false);
  auto contains = set.containsBlobForSHA1(fakeSHA1(1));
  ASSERT_FALSE(contains.has_value());
  EXPECT_EQ(contains.error().code(), 5);
  // An object the set cannot see must not be reported as absent.
  EXPECT_FALSE(set.putData(filled(5), fakeSHA1(1)).has_value());
}

TEST(PackSetTest, AMissingIndexIsRebuiltAndAnUnrebuildablePackIsKept) {
  FaultDoze doze;
  const Bytes a = filled(50, 4);
  const PackId packId = storedPack(doze, "f-trees", {a});
  doze.indexes.clear();
  {
    PackSet set(doze, StorageType::S3, "f-trees", true, false);
    EXPECT_TRUE(*set.containsBlobForSHA1(realSHA1(a)));
    EXPECT_EQ(doze.indexes.size(), 1u);  // the rebuilt index was stored
  }
  doze.indexes.clear();
  doze.packs[{packId, StorageType::S3}][3] ^= 0xff;  // no longer a pack: the index cannot be rebuilt
  PackSet set(doze, StorageType::S3, "f-trees", true, false);
  EXPECT_FALSE(*set.containsBlobForSHA1(realSHA1(a)));
  EXPECT_EQ(doze.deletedPacks, 0);
  EXPECT_EQ(doze.packs.size(), 1u);
}

// A pack whose bytes are not those its name hashes (a write that arrived
// damaged and was never taken as stored, so it has no index) gets no index
// made from it, though its records still parse and some objects in it are
// whole: readers refuse such a pack whole, so an index would vouch for
// objects nobody can read. They count as absent and are stored again.
TEST(PackSetTest, APackWhoseBytesAreNotThoseOfItsNameGetsNoIndexAndItsObjectsAreStoredAgain) {
  FaultDoze doze;
  const Bytes a = filled(100, 1), b = filled(200, 2);
  const PackId packId = storedPack(doze, "f-blobs", {a, b});
  doze.indexes.clear();
  Bytes& pack = doze.packs[{packId, StorageType::S3}];
  const auto inB = std::ranges::search(pack, b);
  ASSERT_FALSE(inB.empty());
  inB[100] ^= 0x01;  // inside b's data: every record still parses, a is whole
  {
    PackSet set(doze, StorageType::S3, "f-blobs", false, false);
    EXPECT_FALSE(*set.containsBlobForSHA1(realSHA1(a)));
    EXPECT_FALSE(*set.containsBlobForSHA1(realSHA1(b)));
    EXPECT_TRUE(doze.indexes.empty()) << "an index was made from a damaged pack";
  }
  PackSet set(doze, StorageType::S3, "f-blobs", false, false);
  VOG_ASSERT_OK(set.putData(a, realSHA1(a)));
  VOG_ASSERT_OK(set.commit());
  EXPECT_EQ(*set.dataForSHA1(realSHA1(a), false), a);
  EXPECT_EQ(doze.deletedPacks, 0) << "the damaged pack is left for a later repair";
  // What only the damaged pack may hold is not absent: whether it is stored
  // is not known, and a read says why.
  auto unread = set.dataForSHA1(realSHA1(b), true);
  ASSERT_FALSE(unread.has_value());
  EXPECT_TRUE(PackSet::isUnreadablePacksError(unread.error())) << unread.error().description();
  EXPECT_TRUE(unread.error().description().starts_with(
      fmt::format("{} is in none of the packs of f-blobs that could be read, and pack {} could not be read whole (",
                  realSHA1(b), packId.description())))
      << unread.error().description();
  EXPECT_NE(unread.error().description().find(fmt::format("its bytes: pack {} is damaged: its bytes hash to {}",
                                                          packId.description(), realSHA1(pack))),
            std::string::npos)
      << unread.error().description();
}

// A pack the listing shows whose index answers "not found" and whose bytes
// are not there either (a replica that lags, a listing of another moment)
// is not taken as absent: reads of what only it may hold fail with words
// that say so, never "not found"; what is stored goes into new packs.
TEST(PackSetTest, AListedPackWhoseIndexAndBytesCannotBeReadIsNoAbsentPack) {
  FaultDoze doze;
  const Bytes a = filled(50, 8);
  const PackId packId = storedPack(doze, "f-trees", {a});
  doze.indexes.clear();
  doze.packNotFound.insert(packId);
  PackSet set(doze, StorageType::S3, "f-trees", true, false);
  EXPECT_FALSE(*set.containsBlobForSHA1(realSHA1(a)));
  auto read = set.dataForSHA1(realSHA1(a), true);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(PackSet::isUnreadablePacksError(read.error())) << read.error().description();
  EXPECT_NE(read.error().code(), ErrorCode::NotFound);
  EXPECT_EQ(doze.deletedPacks, 0);
  // Once the pack reads again, so does the object.
  doze.packNotFound.clear();
  set.forgetListing();
  EXPECT_EQ(*set.dataForSHA1(realSHA1(a), true), a);
}

// A pack that no index names and whose bytes are not its name (a write
// left it damaged, or every read of it arrives damaged on the way) is never
// removed, whoever looks: what reads show proves nothing of what is stored,
// and a pack may hold the only copy of its objects. Its objects count as
// absent. A pack whose last write from here failed is read before its
// index is believed; any other first asks for its index twice.
TEST(PackSetTest, APackReadDamagedWithoutAnIndexIsNeverRemoved) {
  for (const bool writeFailedHere : {true, false}) {
    SCOPED_TRACE(writeFailedHere ? "this computer's last write of it failed" : "nothing known of it");
    FaultDoze doze;
    const Bytes a = filled(100, 1), b = filled(200, 2);
    const PackId packId = storedPack(doze, "f-blobs", {a, b});
    doze.indexes.clear();
    doze.indexReads = doze.packReadCount = 0;
    Bytes damaged = doze.packs[{packId, StorageType::S3}];
    damaged[damaged.size() / 2] ^= 0x01;
    doze.packs[{packId, StorageType::S3}] = damaged;
    if (writeFailedHere) doze.failedWrites.insert(packId);
    for (int job = 0; job < 2; ++job) {
      PackSet set(doze, StorageType::S3, "f-blobs", false, false);
      EXPECT_FALSE(*set.containsBlobForSHA1(realSHA1(a))) << "objects of a damaged pack count as absent";
    }
    EXPECT_TRUE(doze.indexes.empty());
    EXPECT_EQ(doze.packReadCount, 2) << "one read of the pack per load";
    EXPECT_EQ(doze.indexReads, writeFailedHere ? 0 : 4);
    EXPECT_TRUE(doze.packs.contains({packId, StorageType::S3}));
    EXPECT_EQ(doze.deletedPacks, 0);
  }
}

// One "not found" says nothing of absence: an index that answers so once is
// asked for again, and nothing is made again from the pack; one that
// answers so twice is made again from the pack, which reads whole.
TEST(PackSetTest, AnIndexIsTakenForMissingOnlyAfterItAnswersNotFoundTwice) {
  for (const int notFound : {1, 2}) {
    SCOPED_TRACE(notFound);
    FaultDoze doze;
    const Bytes a = filled(100, 3);
    const PackId packId = storedPack(doze, "f-trees", {a});
    const int putIndexes = doze.putIndexes;
    doze.indexReads = doze.packReadCount = 0;
    doze.indexNotFoundTimes[packId] = notFound;
    PackSet set(doze, StorageType::S3, "f-trees", true, false);
    EXPECT_TRUE(*set.containsBlobForSHA1(realSHA1(a)));
    EXPECT_EQ(*set.dataForSHA1(realSHA1(a), false), a);
    EXPECT_EQ(doze.indexReads, 2);
    EXPECT_EQ(doze.packReadCount, notFound == 1 ? 0 : 1);
    EXPECT_EQ(doze.putIndexes - putIndexes, notFound == 1 ? 0 : 1);
    EXPECT_EQ(doze.deletedPacks + doze.deletedIndexes, 0);
  }
}

// A pack whose last write from this computer was not shown stored whole
// (it failed, or its proof still waits) may have an index this computer
// wrote after it: the index names its objects only once the pack reads
// whole at the destination.
TEST(PackSetTest, AnIndexOfAPackWhoseLastWriteWasNotShownWholeCountsOnlyOnceThePackReadsWhole) {
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "the pack reads whole" : "the pack reads damaged");
    FaultDoze doze;
    const Bytes a = filled(100, 4);
    const PackId packId = storedPack(doze, "f-blobs", {a});
    doze.indexReads = doze.packReadCount = 0;
    doze.failedWrites.insert(packId);
    if (!whole) doze.packs[{packId, StorageType::S3}][30] ^= 0x01;
    PackSet set(doze, StorageType::S3, "f-blobs", false, false);
    EXPECT_EQ(set.containsBlobForSHA1(realSHA1(a))->has_value(), whole);
    EXPECT_EQ(doze.packReadCount, 1);
    EXPECT_TRUE(doze.indexes.contains(packId));
    EXPECT_EQ(doze.deletedPacks + doze.deletedIndexes, 0);
  }
}

// A pack whose index is garbage and whose own bytes are too is skipped: its
// objects are stored again and the next commit works. An outage while
// rebuilding still fails the load, since it says nothing about the pack.
TEST(PackSetTest, APackWhoseIndexCanNeitherBeReadNorRebuiltIsSkipped) {
  for (StorageType storageType : {StorageType::S3, StorageType::S3Glacier}) {
    FaultDoze doze;
    const Bytes a = filled(50, 4), b = filled(60, 5);
    {
      PackSet set(doze, storageType, "f-blobs", false, true);
      VOG_ASSERT_OK(set.putData(a, realSHA1(a)));
      VOG_ASSERT_OK(set.commit());
    }
    const PackId damaged = doze.indexes.begin()->first;
    doze.indexes[damaged] = Bytes(33, 0xee);                 // no index
    doze.packs[{damaged, storageType}] = Bytes(70, 0xee);    // and no pack to rebuild it from
    PackSet set(doze, storageType, "f-blobs", false, true);
    auto contains = set.containsBlobForSHA1(realSHA1(a));
    ASSERT_TRUE(contains.has_value()) << contains.error().localizedDescription();
    EXPECT_FALSE(*contains);
    EXPECT_FALSE(set.packBuilder()->sourcePackId().has_value()) << "a skipped pack never seeds";
    VOG_ASSERT_OK(set.putData(a, realSHA1(a)));
    VOG_ASSERT_OK(set.putData(b, realSHA1(b)));
    VOG_ASSERT_OK(set.commit());
    EXPECT_EQ(*set.dataForSHA1(realSHA1(a), false), a);
    EXPECT_EQ(doze.deletedPacks, 0) << "the damaged pack is left for a later repair";
  }

  class OutageDoze : public FaultDoze {
   public:
    Result<Bytes> packDataForPackId(const PackId&, StorageType) override {
      return fail(Error(kUnixErrorDomain, ETIMEDOUT, "timed out"));
    }
  } doze;
  const Bytes a = filled(50, 4);
  {
    PackSet set(doze, StorageType::S3, "f-blobs", false, false);
    VOG_ASSERT_OK(set.putData(a, realSHA1(a)));
    VOG_ASSERT_OK(set.commit());
  }
  doze.indexes.begin()->second = Bytes(33, 0xee);
  PackSet set(doze, StorageType::S3, "f-blobs", false, false);
  auto contains = set.containsBlobForSHA1(realSHA1(a));
  ASSERT_FALSE(contains.has_value());
  EXPECT_EQ(contains.error().code(), ETIMEDOUT);
  doze.indexes.clear();  // a missing index whose rebuild meets the outage fails the same way
  PackSet again(doze, StorageType::S3, "f-blobs", false, false);
  auto missing = again.containsBlobForSHA1(realSHA1(a));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ETIMEDOUT);
}

TEST(PackSetTest, TheWaitForAColdPackStopsWhenAStopIsRequested) {
  FaultDoze doze;
  const Bytes a = filled(40, 5);
  {
    PackSet set(doze, StorageType::S3Glacier, "f-blobs", false, false);
    VOG_ASSERT_OK(set.putData(a, realSHA1(a)));
    VOG_ASSERT_OK(set.commit());
  }
  doze.indexes.begin()->second[1032 + 7] = 17;
  doze.downloadable = false;
  int sleeps = 0;
  PackSet set(doze, StorageType::S3Glacier, "f-blobs", false, false);
  set.setRestoreWait({[&](std::chrono::milliseconds d) {
                        EXPECT_EQ(d, std::chrono::milliseconds(10000));
                        ++sleeps;
                      },
                      [&] { return sleeps >= 3; }});
  auto data = set.dataForSHA1(realSHA1(a), true);
  ASSERT_FALSE(data.has_value());
  EXPECT_TRUE(data.error().isErrorWithDomain("PackSetErrorDomain", -7));
  EXPECT_EQ(sleeps, 3);
  EXPECT_EQ(doze.restoreRequests, 1);
  EXPECT_EQ(doze.deletedIndexes, 0);

  // Once readable, the repair goes on and the read succeeds.
  doze.downloadable = true;
  sleeps = 0;
  auto ok = set.dataForSHA1(realSHA1(a), true);
  ASSERT_TRUE(ok.has_value()) << ok.error().localizedDescription();
  EXPECT_EQ(*ok, a);
}

TEST(PackSetTest, RestoreOfAnObjectInAMissingPackNamesBoth) {
  FaultDoze doze;
  PackSet set(doze, StorageType::S3Glacier, "f-blobs", false, false);
  VOG_ASSERT_OK(set.putData(filled(5), fakeSHA1(1)));
  VOG_ASSERT_OK(set.commit());
  auto already = set.restorePackForBlobWithSHA1(fakeSHA1(1), 5);
  VOG_ASSERT_OK(already);
  EXPECT_TRUE(*already);
  auto packId = set.packIdForSHA1(fakeSHA1(1));
  VOG_ASSERT_OK(packId);
  EXPECT_EQ(packId->packSetName(), "f-blobs");
  EXPECT_FALSE(set.packIdForSHA1(fakeSHA1(2)).has_value());
}

}  // namespace
}  // namespace vog
