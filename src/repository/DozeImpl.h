// DozeImpl is the storage layer over one destination connection for one
// computer: it fixes the path of every head, reflog entry, standalone object,
// pack and pack index, answers existence checks from the cached object set of
// the same storage area (or the destination), and keeps local copies of packs
// and indexes under the user's cache folder, checked against their SHA-1
// before use. Belongs to the one thread that runs the job; takes no locks.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "destinations/Target.h"
#include "destinations/TargetConnection.h"
#include "repository/Doze.h"
#include "repository/DamagedPackRecord.h"
#include "repository/FailedWriteRecord.h"

namespace vog {

class BufferedInputStream;
class TargetObjectSet;

class DozeImpl final : public Doze {
 public:
  // Keeps the target, the computer UUID, both object sets (either may be
  // null; the engine shares them with every folder's storage layer) and the
  // delegate (not owned), and makes the connection with target.newConnection().
  // Nothing remote happens. Fails when the computer UUID is not UUID-shaped or
  // the target cannot make a connection.
  [[nodiscard]] static Result<std::unique_ptr<DozeImpl>> create(Target target, std::string computerUUID,
                                                                std::shared_ptr<TargetObjectSet> s3ObjectSet,
                                                                std::shared_ptr<TargetObjectSet> s3GlacierObjectSet,
                                                                TargetConnectionDelegate* targetConnectionDelegate);
  // The same over a connection the caller made.
  DozeImpl(Target target, std::unique_ptr<TargetConnection> targetConnection, std::string computerUUID,
           std::shared_ptr<TargetObjectSet> s3ObjectSet, std::shared_ptr<TargetObjectSet> s3GlacierObjectSet,
           TargetConnectionDelegate* targetConnectionDelegate);
  ~DozeImpl() override;
  DozeImpl(const DozeImpl&) = delete;
  DozeImpl& operator=(const DozeImpl&) = delete;

  const Target& target() const { return target_; }
  const std::string& computerUUID() const { return computerUUID_; }
  TargetConnection& targetConnection() { return *targetConnection_; }

  // --- head, reflog, standalone objects -----------------------------------
  // The head file is the SHA-1 text plus "Y" when stretched; reading gives a
  // key of storage type 1. Missing: -2 "head blob key not found for bucket {}".
  Result<BlobKey> headBlobKeyForBucketUUID(std::string_view bucketUUID) override;
  Result<void> setHeadBlobKey(const BlobKey& key, std::string_view bucketUUID) override;
  Result<VersionedHead> headBlobKeyWithVersion(std::string_view bucketUUID) override;
  std::optional<std::string> headVersionFor(const BlobKey& key) override;
  Result<VersionedWrite> setHeadBlobKeyIfVersion(const BlobKey& key, std::string_view bucketUUID,
                                                 const std::optional<std::string>& version) override;
  Result<void> deleteHeadBlobKeyForBucketUUID(std::string_view bucketUUID) override;
  Result<std::vector<std::string>> reflogEntryIdsForBucketUUID(std::string_view bucketUUID) override;
  Result<DictNode> reflogEntryWithId(std::string_view entryId, std::string_view bucketUUID) override;
  // Named by the current time in whole seconds since 2001-01-01 UTC.
  Result<void> putReflogItem(std::span<const std::uint8_t> data, std::string_view bucketUUID) override;

  // Storage type 2 answers true; 1 and 3 ask the object set of that same
  // area (then, when forceTargetCheck or without a set, the destination at
  // the object path and the older paths); others answer false.
  Result<ObjectPresence> containsObjectForSHA1(std::string_view sha1, StorageType storageType,
                                               bool forceTargetCheck) override;
  // The same question from a writer that holds the bytes: a name whose last
  // write from this computer failed counts as absent whatever is listed; a
  // listed object counts only with the bytes' size and, where the listing
  // showed a digest and the destination's digests are of the bytes
  // (DigestTrust), their digest. Without an object set, the destination's
  // answer with the bytes' size. Storage type 2 answers true.
  Result<bool> containsObjectOfBytes(std::span<const std::uint8_t> data, std::string_view sha1,
                                     StorageType storageType) override;
  Result<bool> isObjectDownloadableForSHA1(std::string_view sha1, StorageType storageType) override;
  Result<bool> restoreObjectForSHA1(std::string_view sha1, std::uint64_t forDays, StorageType storageType) override;
  // The stored bytes; -2 "object not found at target for SHA1 {}", -24 for a
  // cold object without a readable copy.
  Result<Bytes> dataForSHA1(std::string_view sha1, StorageType storageType) override;
  // Uploads, then records the object in the set of its storage type. A
  // write that fails is noted in the record of failed writes; one that is
  // stored lets the name leave it.
  Result<void> putData(std::span<const std::uint8_t> data, std::string_view sha1, StorageType storageType,
                       DataTransferDelegate* dataTransferDelegate = nullptr) override;

  // --- packs and indexes -------------------------------------------------
  // Packs named by exactly 40 lower-case hex digits directly in the set's
  // folder. At an S3 destination the listing's size, ETag and date of each
  // pack are kept (its identity), and a pack recorded as damaged that the
  // listing shows otherwise, or not at all, leaves that record.
  Result<std::set<PackId>> packIdsForPackSet(std::string_view packSetName, StorageType storageType) override;
  bool packIndexWasListed(const PackId& packId) const override;
  // Local copy first (checked; refetched when it does not match), else the
  // destination (the copy is kept). Missing: -2.
  Result<Bytes> indexDataForPackId(const PackId& packId) override;
  Result<void> putIndexData(const Bytes& indexData, const PackId& packId) override;
  Result<void> deleteIndex(const PackId& packId) override;
  Result<std::uint64_t> sizeOfPackWithId(const PackId& packId, StorageType storageType) override;
  Result<bool> isPackDownloadableWithId(const PackId& packId, StorageType storageType) override;
  Result<bool> restorePackWithId(const PackId& packId, std::uint64_t forDays, StorageType storageType) override;
  // As indexDataForPackId; a pack whose last write from here was not shown
  // whole is read from the destination, and leaves the record of failed
  // writes once it reads whole there. A read whose bytes do not have the
  // digest its answer carries is made again (DamagedReadRetry); one damaged
  // so every time fails with ErrorCode::DigestMismatch. A pack found
  // damaged as stored answers the bytes stored (never kept as a local
  // copy): they are held for the rest of the job, so that its whole objects
  // are read from them, and the pack is recorded with its identity
  // (DamagedPackRecord): while the listing shows it so, a later job does not
  // read it again as a pack (that fails at once), and reads it once for its
  // objects (dataForPackIndexEntry), taking that read as the stored bytes.
  Result<Bytes> packDataForPackId(const PackId& packId, StorageType storageType) override;
  bool isPackKnownDamaged(const PackId& packId, StorageType storageType) override;
  // From the local copies of the set's packs: those written to the local
  // copy (stored at the destination, or read whole there) within
  // kStoredLatelySeconds, that are not in the record of failed writes.
  std::vector<PackId> packsStoredLately(std::string_view packSetName, StorageType storageType) override;
  // A listing lags behind the destination's writes for seconds, minutes at
  // most: a pack stored longer ago that it does not show is not taken for
  // one shown late.
  static constexpr std::int64_t kStoredLatelySeconds = 3600;
  // Read at the destination, the digest checked against the one the last
  // listing of the set showed, a read of other bytes made again
  // (DamagedReadRetry).
  Result<std::optional<Bytes>> provenDamagedPackData(const PackId& packId, StorageType storageType) override;
  Result<std::optional<Bytes>> packDataStoredWhole(const PackId& packId, StorageType storageType) override;
  // The listing right before is of the pack's own path; the index goes
  // first, so that a job ended between the two leaves a damaged pack that
  // no index names (which no reader takes anything from).
  Result<bool> removeDamagedPack(const PackId& packId, StorageType storageType) override;
  // One object record; an offset or length outside the pack is -29.
  Result<Bytes> dataForPackIndexEntry(const PackIndexEntry& entry, StorageType storageType) override;
  // A pack write that fails is noted in the record of failed writes; what
  // it left stays (an index may name the name, and what one job reads of it
  // proves nothing), and a read of such a pack goes to the destination.
  Result<void> putPackData(const Bytes& packData, const PackId& packId, StorageType storageType,
                           bool saveToCache) override;
  Result<void> deletePack(const PackId& packId, StorageType storageType) override;
  bool lastWriteOfPackFailed(const PackId& packId, StorageType storageType) override;
  // Objects, packs and indexes are written with TargetConnection::
  // writeDataProvenLater: one the destination does not show yet counts as
  // held by this storage layer, stays in the record of failed writes (an
  // object or a pack) until proven, and is proven here, before every head
  // or reflog write and every removal.
  Result<void> proveWritesShownLate() override;
  bool showedWritesLate() const override { return showedWritesLate_; }

  // --- paths (not part of the protocol) ----------------------------------
  // The endpoint's path, or "" when it is "/".
  std::string pathPrefix() const;
  Result<std::string> masterPathForBucketUUID(std::string_view bucketUUID) const;
  // Storage types other than 1 and 3 fail with -1 "must be S3 or S3Glacier"
  // where the path needs the storage-type prefix; a SHA-1 that is not hex fails with -1.
  Result<std::string> objectPathForSHA1(std::string_view sha1, StorageType storageType) const;
  std::string legacy1SFTPObjectPathForSHA1(std::string_view sha1) const;
  std::string legacy2SFTPObjectPathForSHA1(std::string_view sha1) const;
  std::string legacy1DropboxObjectPathForSHA1(std::string_view sha1) const;
  std::string legacy2DropboxObjectPathForSHA1(std::string_view sha1) const;
  std::string legacyAmazonDriveObjectPathForSHA1(std::string_view sha1) const;
  std::string legacyOneDriveObjectPathForSHA1(std::string_view sha1) const;
  // The older object paths of this destination's type, in the order tried.
  std::vector<std::string> legacyObjectPathsForSHA1(std::string_view sha1) const;
  Result<std::string> s3PathForPackId(const PackId& packId, std::string_view suffix, StorageType storageType) const;
  Result<std::string> cachePathForPackId(const PackId& packId, std::string_view suffix,
                                         StorageType storageType) const;
  // The set's listing prefix, ending in "/".
  Result<std::string> packSetPrefix(std::string_view packSetName, StorageType storageType) const;
  // Pack ids from listed paths: only "<prefix><40 lower-case hex>.pack".
  static std::set<PackId> packIdsForPackSet(std::string_view packSetName, std::string_view prefix,
                                            const std::vector<std::string>& paths);

  // Reads one object record (two Strings, UInt64 length, bytes) whose record
  // must end at or before `limit` bytes of the stream; -29 when it cannot.
  [[nodiscard]] static Result<Bytes> packDataFromBufferedInputStream(BufferedInputStream& bis, std::uint64_t limit);

 private:
  Result<std::string> storageTypePrefix(StorageType storageType) const;
  TargetObjectSet* objectSetForStorageType(StorageType storageType, std::string_view sha1) const;
  // `forItsObjects`: a pack known to be stored damaged is read (once in the
  // job) for the objects it holds; else that fails at once.
  Result<Bytes> dataForPackId(const PackId& packId, std::string_view suffix, StorageType storageType,
                              bool forItsObjects);
  Result<void> putDataForPackId(std::span<const std::uint8_t> data, const PackId& packId, std::string_view suffix,
                                StorageType storageType, bool saveToCache);
  Result<void> deleteDataForPackId(const PackId& packId, std::string_view suffix, StorageType storageType);
  // After a write of the path that succeeded: whether its proof waits
  // (writeDataProvenLater), and the record of failed writes (where
  // `recorded`: an object or a pack) kept so.
  void notePossiblyUnproven(const std::string& path, bool recorded);
  // A pack or index read from the destination, made again where it arrives
  // damaged on the way (see dataForPackId). *storedSo says that bytes that
  // are not the name were vouched for by the destination's digest of what
  // it stores, or read alike twice: damaged as stored, not on the way.
  // With `knownStoredSo`, the first read whose bytes are not the name is
  // taken as the stored copy.
  Result<Bytes> fetchPackFile(const PackId& packId, std::string_view suffix, const std::string& path,
                              bool knownStoredSo, bool* storedSo);
  // Whether the pack at `path` was found damaged as stored, and the last
  // listing shows it as it was then.
  bool knownDamaged(const std::string& path);
  // The bytes of the pack of that local path held in memory (see heldPack_
  // and damagedHeld_), or null.
  std::shared_ptr<const Bytes> heldPackData(const std::string& cachePath) const;
  // A local copy that matches its name, or nullopt (a mismatching copy is removed).
  std::optional<Bytes> checkedCachedData(const PackId& packId, std::string_view suffix, const std::string& path);
  Result<Bytes> cachedPackDataForPackIndexEntry(const PackIndexEntry& entry, StorageType storageType);
  // Whether the copy was kept; a failure is logged.
  bool writeCacheFile(const std::string& path, std::span<const std::uint8_t> data);

  Target target_;
  std::unique_ptr<TargetConnection> targetConnection_;
  std::string computerUUID_;
  std::shared_ptr<TargetObjectSet> s3ObjectSet_;
  std::shared_ptr<TargetObjectSet> s3GlacierObjectSet_;
  TargetConnectionDelegate* targetConnectionDelegate_;
  FailedWriteRecord failedWrites_;
  DamagedPackRecord damagedPacks_;
  // What the listings of this storage layer showed of each pack (its
  // identity in DamagedPackRecord's sense, and the digest of the stored
  // copy where one was listed), by destination path.
  struct ListedPack {
    std::string identity;
    std::optional<ContentDigest> digest;
  };
  static ListedPack listedPackOf(const ObjectMetadata& object);
  std::unordered_map<std::string, ListedPack> listedPacks_;
  // The index paths the last listing of each pack set showed.
  std::unordered_set<std::string> listedIndexes_;
  std::set<PackId> packIdsAlreadyPostedForRestore_;
  std::set<PackId> downloadablePackIds_;
  // Local pack copies whose whole contents were checked against their name
  // by this storage layer; single objects are then read from them directly.
  std::unordered_set<std::string> verifiedCachePaths_;
  // The last pack fetched whose local copy could not be kept (a folder in
  // its place, a full or read-only cache folder), by its local path: its
  // objects are read from here, not fetched again. One pack at most.
  struct HeldPack {
    std::string cachePath;
    std::shared_ptr<const Bytes> data;
  };
  std::optional<HeldPack> heldPack_;
  // Packs this job read and found stored damaged, by local path: their
  // whole objects are read from these bytes, not fetched again.
  std::unordered_map<std::string, std::shared_ptr<const Bytes>> damagedHeld_;
  // A pack read whole only without the check of its answer's digest: this
  // destination's digests are no digests of the bytes (for this job).
  bool digestsSeenNotOfTheBytes_ = false;
  // Paths written whose proof waits (proveWritesShownLate), and the failure
  // of a proof made: once one failed, nothing relies on what was written.
  std::set<std::string, std::less<>> awaitingProof_;
  // Deletes of packs and indexes replaced while writes awaited their proof,
  // made once those writes are proven.
  struct DeferredDelete {
    PackId packId;
    std::string suffix;
    StorageType storageType;
  };
  std::vector<DeferredDelete> deferredDeletes_;
  bool showedWritesLate_ = false;
  std::optional<Error> unproven_;
};

// Whether the text is exactly 40 lower-case hexadecimal digits.
bool isLowerHexSHA1(std::string_view text);

}  // namespace vog
