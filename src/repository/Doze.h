// Doze is the storage layer's protocol: the one place that knows where a
// computer's heads, reflog entries, standalone objects, packs and pack
// indexes live at a destination. Callers pass SHA-1s, pack ids and folder
// UUIDs and never build a destination path. Implementations belong to the
// thread that runs the job and take no locks.
//
// In "DozeErrorDomain" -2 means not there, -24 an object in cold storage
// without a readable copy, -29 an invalid pack-index entry. The pack
// operations are pure; the head, reflog and standalone-object operations
// answer -1 "not supported" unless an implementation provides them, so that
// pack-only doubles need not.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/http/DataTransferDelegate.h"
#include <fmt/format.h>

#include "groundwork/plist/DictNode.h"
#include "groundwork/remote/VersionedObject.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"
#include "groundwork/shared/Try.h"
#include "repository/BlobKey.h"
#include "repository/PackId.h"
#include "repository/PackIndexEntry.h"
#include "repository/StorageType.h"

namespace vog {

class Doze {
 public:
  static constexpr std::string_view errorDomain() { return "DozeErrorDomain"; }

  virtual ~Doze() = default;

  // Head reference of a folder. A missing head is code -2; one that reads
  // as no head reference at all carries kDamagedHeadKey.
  static constexpr std::string_view kDamagedHeadKey = "damagedHead";
  [[nodiscard]] virtual Result<BlobKey> headBlobKeyForBucketUUID(std::string_view bucketUUID) {
    return unsupported(bucketUUID);
  }
  [[nodiscard]] virtual Result<void> setHeadBlobKey(const BlobKey& key, std::string_view bucketUUID) {
    (void)key;
    return unsupported(bucketUUID);
  }
  // The head with the destination's version of it ("" where it names none).
  struct VersionedHead {
    BlobKey head;
    std::string version;
  };
  [[nodiscard]] virtual Result<VersionedHead> headBlobKeyWithVersion(std::string_view bucketUUID) {
    VOG_TRY(head, headBlobKeyForBucketUUID(bucketUUID));
    return VersionedHead{std::move(head), {}};
  }
  // Writes the head only where the destination still holds `version` of it
  // (nullopt: no head at all): another is ErrorCode::VersionChanged, nothing
  // written; a destination without such writes refuses with
  // ErrorCode::ConditionRefused, nothing written.
  [[nodiscard]] virtual Result<VersionedWrite> setHeadBlobKeyIfVersion(const BlobKey& key,
                                                                       std::string_view bucketUUID,
                                                                       const std::optional<std::string>& version) {
    (void)key, (void)version;
    return fail(Error(errorDomain(), ErrorCode::ConditionRefused,
                      fmt::format("no conditional head writes for folder {}", bucketUUID)));
  }
  // The destination's version of a head that names `key`, where it follows
  // from the head's bytes alone (TargetConnection::versionOfBytes): a write
  // made over it goes through only where the head names `key` now.
  virtual std::optional<std::string> headVersionFor(const BlobKey& key) {
    (void)key;
    return std::nullopt;
  }
  [[nodiscard]] virtual Result<void> deleteHeadBlobKeyForBucketUUID(std::string_view bucketUUID) {
    return unsupported(bucketUUID);
  }

  // Reflog entries: ids in listing order; an entry as its property list
  // (the caller makes the ReflogEntry from it).
  [[nodiscard]] virtual Result<std::vector<std::string>> reflogEntryIdsForBucketUUID(std::string_view bucketUUID) {
    return unsupported(bucketUUID);
  }
  [[nodiscard]] virtual Result<DictNode> reflogEntryWithId(std::string_view entryId, std::string_view bucketUUID) {
    (void)entryId;
    return unsupported(bucketUUID);
  }
  [[nodiscard]] virtual Result<void> putReflogItem(std::span<const std::uint8_t> data, std::string_view bucketUUID) {
    (void)data;
    return unsupported(bucketUUID);
  }

  // Standalone objects.
  // Whether an object is stored, and its stored size when the answer came
  // with one.
  struct ObjectPresence {
    bool exists = false;
    std::optional<std::uint64_t> dataSize;
  };
  [[nodiscard]] virtual Result<ObjectPresence> containsObjectForSHA1(std::string_view sha1, StorageType storageType,
                                                                     bool forceTargetCheck) {
    (void)storageType, (void)forceTargetCheck;
    return unsupported(sha1);
  }
  // Whether the destination holds the object these bytes are, so that a
  // writer holding them need not store them: a listed copy counts only
  // where what its listing shows fits the bytes. Without such knowledge,
  // the plain existence check.
  [[nodiscard]] virtual Result<bool> containsObjectOfBytes(std::span<const std::uint8_t> data, std::string_view sha1,
                                                           StorageType storageType) {
    (void)data;
    auto presence = containsObjectForSHA1(sha1, storageType, false);
    if (!presence) return std::unexpected(presence.error());
    return presence->exists;
  }
  [[nodiscard]] virtual Result<bool> isObjectDownloadableForSHA1(std::string_view sha1, StorageType storageType) {
    (void)storageType;
    return unsupported(sha1);
  }
  // Asks for a readable copy for that many days; true when a copy exists or
  // is already being made.
  [[nodiscard]] virtual Result<bool> restoreObjectForSHA1(std::string_view sha1, std::uint64_t forDays,
                                                          StorageType storageType) {
    (void)forDays, (void)storageType;
    return unsupported(sha1);
  }
  [[nodiscard]] virtual Result<Bytes> dataForSHA1(std::string_view sha1, StorageType storageType) {
    (void)storageType;
    return unsupported(sha1);
  }
  [[nodiscard]] virtual Result<void> putData(std::span<const std::uint8_t> data, std::string_view sha1,
                                             StorageType storageType,
                                             DataTransferDelegate* dataTransferDelegate = nullptr) {
    (void)data, (void)storageType, (void)dataTransferDelegate;
    return unsupported(sha1);
  }

  // Packs and pack indexes.
  [[nodiscard]] virtual Result<std::set<PackId>> packIdsForPackSet(std::string_view packSetName,
                                                                   StorageType storageType) = 0;
  // A missing index is code -2.
  [[nodiscard]] virtual Result<Bytes> indexDataForPackId(const PackId& packId) = 0;
  // Whether the last listing of the pack's set showed its index: an index
  // that reads as absent after it was listed was removed since (the set
  // was compacted) or reads lag, and is not to be made again from its pack.
  virtual bool packIndexWasListed(const PackId& packId) const {
    (void)packId;
    return false;
  }
  [[nodiscard]] virtual Result<void> putIndexData(const Bytes& indexData, const PackId& packId) = 0;
  [[nodiscard]] virtual Result<void> deleteIndex(const PackId& packId) = 0;
  [[nodiscard]] virtual Result<std::uint64_t> sizeOfPackWithId(const PackId& packId, StorageType storageType) = 0;
  [[nodiscard]] virtual Result<bool> isPackDownloadableWithId(const PackId& packId, StorageType storageType) = 0;
  // As restoreObjectForSHA1, for a pack.
  [[nodiscard]] virtual Result<bool> restorePackWithId(const PackId& packId, std::uint64_t forDays,
                                                       StorageType storageType) = 0;
  [[nodiscard]] virtual Result<Bytes> packDataForPackId(const PackId& packId, StorageType storageType) = 0;
  [[nodiscard]] virtual Result<Bytes> dataForPackIndexEntry(const PackIndexEntry& entry,
                                                            StorageType storageType) = 0;
  [[nodiscard]] virtual Result<void> putPackData(const Bytes& packData, const PackId& packId,
                                                 StorageType storageType, bool saveToCache) = 0;
  [[nodiscard]] virtual Result<void> deletePack(const PackId& packId, StorageType storageType) = 0;
  // Whether this computer's last write of the pack failed (damaged or cut
  // short), or is not shown whole yet, with nothing read whole there since:
  // its index (which this computer may have written) is then believed only
  // once the pack reads whole at the destination.
  virtual bool lastWriteOfPackFailed(const PackId& packId, StorageType storageType) {
    (void)packId, (void)storageType;
    return false;
  }
  // Whether the pack is known to be stored damaged (its bytes are not its
  // name, and the destination still shows the copy found so). Its whole
  // objects read as any others do, each checked against its own name; a
  // copy of one in another pack is read in its place.
  virtual bool isPackKnownDamaged(const PackId& packId, StorageType storageType) {
    (void)packId, (void)storageType;
    return false;
  }
  // Packs of the set that this computer stored whole at the destination,
  // or read whole there, so lately that a listing which lags behind the
  // destination's writes may not show them yet, whose whole copies it
  // still holds and whose last write from here did not fail. Their objects
  // serve a backup's reads until a listing shows them. None by default.
  virtual std::vector<PackId> packsStoredLately(std::string_view packSetName, StorageType storageType) {
    (void)packSetName, (void)storageType;
    return {};
  }
  // For the removal of a pack known to be stored damaged: its bytes as
  // the destination stores them, read now, where the destination lists it
  // as it was when found damaged, the bytes have the digest that listing
  // shows of the stored copy (a digest of the bytes at this destination),
  // and they are not the pack. nullopt, with why logged, where any of that
  // is not so.
  [[nodiscard]] virtual Result<std::optional<Bytes>> provenDamagedPackData(const PackId& packId,
                                                                          StorageType storageType) {
    (void)packId, (void)storageType;
    return std::optional<Bytes>();
  }
  // The pack read at the destination (never from a local copy), where the
  // bytes stored there are the pack: nullopt where no read brings them.
  [[nodiscard]] virtual Result<std::optional<Bytes>> packDataStoredWhole(const PackId& packId,
                                                                        StorageType storageType) {
    (void)packId, (void)storageType;
    return std::optional<Bytes>();
  }
  // Removes a pack known to be stored damaged, its index first, where a
  // listing of it made right before still shows it as it was when found
  // damaged; false, with nothing removed, where it shows it otherwise or
  // not at all.
  [[nodiscard]] virtual Result<bool> removeDamagedPack(const PackId& packId, StorageType storageType) {
    (void)packId, (void)storageType;
    return false;
  }
  // Proves the writes of objects, packs and indexes that the destination
  // did not show right after them (a server that shows writes late),
  // together; one that is not shown whole fails this, and every later call
  // (nothing may rely on it: no head moves, nothing is deleted).
  [[nodiscard]] virtual Result<void> proveWritesShownLate() { return {}; }
  // Whether the destination did not show one of this storage layer's
  // writes right after it (its proof waits for proveWritesShownLate).
  virtual bool showedWritesLate() const { return false; }

 private:
  static std::unexpected<Error> unsupported(std::string_view what) {
    return fail(errorDomain(), ErrorCode::General,
                "operation not supported by this storage layer (" + std::string(what) + ")");
  }
};

}  // namespace vog
