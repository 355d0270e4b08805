// PackSet is the group of packs that holds one kind of small object of one
// backed-up folder ("<folder>-trees", "<folder>-blobs"). It keeps an
// in-memory index of every object in the set's packs (built lazily from their
// indexes; constant-time lookups) and one open PackBuilder that collects new
// objects until it passes 5,000,000 bytes. Reads retry and repair broken
// indexes by rebuilding them from the pack before replacing them. No pack is
// ever removed on what reads of it show: a pack whose index cannot be read
// stays, and its objects count as absent; a pack stored damaged (its bytes
// are not its name) stays too, and its whole objects are read all the same
// (each is checked against its own name by the reader) and stored again in
// a new pack, until a cleanup, on the destination's own digest of it and
// with every object of it that is needed held whole elsewhere, removes it
// (removeDamagedPacks). A set that a backup writes to (one that may seed
// its builder) reads an object that no listed pack holds from a pack this
// computer stored there lately, which a lagging listing does not show yet
// (Doze::packsStoredLately), where the listing shows any of the set's packs
// at all (one that shows none may be of a set emptied since). Belongs to one repository and its one thread;
// the storage layer must outlive it.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"
#include "repository/Doze.h"
#include "repository/PackBuilder.h"
#include "repository/PackIndex.h"

namespace vog {

class PackSet {
 public:
  static constexpr std::string_view errorDomain() { return "PackSetErrorDomain"; }
  // An object is in none of the set's packs that could be read, and some
  // pack the listing shows could not be read whole (neither its index nor
  // an index made from its bytes): whether the object is stored is not
  // known. Not -2, which says it is not in the set.
  static constexpr std::int64_t kErrorUnreadablePacks = -41;
  static bool isUnreadablePacksError(const Error& error) {
    return error.isErrorWithDomain(errorDomain(), kErrorUnreadablePacks);
  }
  static constexpr std::uint64_t maxPackFileSizeMB() { return 5; }
  // A builder is committed once its size exceeds this (decimal megabytes).
  static constexpr std::uint64_t kMaxPackFileSizeBytes = 5 * 1000 * 1000;
  // Repo sends only objects of fewer stored bytes to the blobs set.
  static constexpr std::uint64_t maxPackItemSizeBytes() { return 65536; }
  // A pack whose entries end below this may seed the builder.
  std::uint64_t maxReusablePackFileSizeBytes() const { return maxPackFileSizeMB() * 1000 * 1000 * 6 / 10; }

  // How the wait for a pack restored from cold storage sleeps, and how it
  // learns that the job must stop (it then fails with -7).
  struct RestoreWait {
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: sleep the thread
    std::function<bool()> stopRequested;                    // empty: never
  };

  // Keeps the arguments; nothing is loaded and nothing remote happens.
  PackSet(Doze& doze, StorageType storageType, std::string packSetName, bool savePacksToCache,
          bool loadExistingMutablePackFiles);
  ~PackSet();
  PackSet(const PackSet&) = delete;
  PackSet& operator=(const PackSet&) = delete;

  void setRestoreWait(RestoreWait wait) { restoreWait_ = std::move(wait); }
  const std::string& packSetName() const { return packSetName_; }
  StorageType storageType() const { return storageType_; }

  // In a committed pack or in the builder: the stored length when present,
  // nullopt when absent.
  [[nodiscard]] Result<std::optional<std::uint64_t>> containsBlobForSHA1(std::string_view sha1);
  // The object's stored bytes; up to 10 attempts withRetry. Code -2 in this
  // domain means "not in this set".
  [[nodiscard]] Result<Bytes> dataForSHA1(std::string_view sha1, bool withRetry);
  // Adds the object unless the set holds it (with `again`, unless the
  // builder holds it: a copy in a listed pack is not believed); commits a
  // builder that passes 5,000,000 bytes.
  [[nodiscard]] Result<void> putData(std::span<const std::uint8_t> data, std::string_view sha1, bool again = false);
  // Stores the builder as a pack when it is modified and not empty.
  [[nodiscard]] Result<void> commit();
  // Whether putting an object of `bytes` bytes would commit the pack being
  // built (it grows past the largest pack).
  bool putWouldCommit(std::size_t bytes) const;
  // An object of the pack that holds `sha1` arrived damaged at rest: a
  // reader that checks the pack as a whole takes none of its objects, so
  // every object of it put from now on is stored again (in a new pack). A
  // pack the storage layer finds stored damaged is treated so at its first
  // read, and its whole objects go into the builder at once.
  void storeAgainObjectsOfPackHolding(std::string_view sha1);
  [[nodiscard]] Result<bool> isObjectDownloadableForSHA1(std::string_view sha1);
  // True when a readable copy of the pack exists or is already being made.
  [[nodiscard]] Result<bool> restorePackForBlobWithSHA1(std::string_view sha1, std::uint64_t forDays);
  [[nodiscard]] Result<PackId> packIdForSHA1(std::string_view sha1);
  // The next use lists the set at the destination again; what the builder
  // holds stays.
  void forgetListing() { dropIndex(); }
  // Calls `visit` with the SHA-1 of every object in the packs the listing
  // showed and that could be read, one pack after the other (each pack's
  // objects in the order of its index; an object in several packs comes
  // once per pack). Stops at the first failure. The builder's objects are
  // not visited.
  [[nodiscard]] Result<void> forEachPackedObject(const std::function<Result<void>(std::string_view sha1)>& visit);
  // Removes the packs of the set that the destination shows stored damaged
  // (Doze::provenDamagedPackData) where every object that such a pack
  // names or holds whole and that `needed` says is needed is held by
  // another pack the listing shows, read whole at the destination: what
  // any reader takes from the set stays the same. A pack short of that
  // stays (the log says why). Answers how many were removed; only a stop
  // request fails it.
  [[nodiscard]] Result<std::size_t> removeDamagedPacks(const std::function<bool(std::string_view sha1)>& needed);

  // For tests and statistics: objects in the loaded index (0 when unloaded),
  // and the builder (null before the first load).
  std::size_t indexedObjectCount() const { return index_ ? index_->size() : 0; }
  const PackBuilder* packBuilder() const { return packBuilder_.get(); }

 private:
  using RawSHA1 = std::array<std::uint8_t, 20>;
  struct RawHash {
    std::size_t operator()(const RawSHA1& k) const noexcept {
      std::size_t h;
      __builtin_memcpy(&h, k.data(), sizeof h);
      return h;
    }
  };
  struct Slot {
    std::uint64_t offset;
    std::uint64_t dataLength;
    std::uint32_t pack;  // into packIds_
  };
  using Index = std::unordered_map<RawSHA1, Slot, RawHash>;

  Result<void> loadPackIndexEntries();
  // Where this computer's last write of the pack was not shown stored
  // whole (Doze::lastWriteOfPackFailed): why its index is not to be
  // believed, read from the pack itself; nullopt for a pack whole there or
  // of no such write. An outage fails.
  Result<std::optional<std::string>> unprovenPackNotWhole(const PackId& packId);
  Result<PackIndex> packIndexForPackId(const PackId& packId);
  // Reads the pack, rebuilds its index and, with `store`, stores it over the
  // old one. A pack whose bytes are not its name gets none.
  Result<PackIndex> rebuildIndex(const PackId& packId, bool store = true);
  Result<void> waitForRestoredPack(const PackId& packId);
  // One attempt, from the loaded index or the open builder.
  Result<Bytes> dataForSHA1Once(std::string_view sha1);
  std::optional<PackIndexEntry> entryForSHA1(std::string_view sha1) const;
  // The answer for an object that neither the index nor the builder holds.
  std::unexpected<Error> notHeld(std::string_view sha1) const;
  std::uint32_t packNumber(const PackId& packId);
  // The pack is stored damaged: every object of it that no other pack
  // holds and that reads whole goes into the builder, to be stored again;
  // a failure is logged.
  void takeInWholeObjectsOf(const PackId& packId);
  // One pack of removeDamagedPacks: whether it was removed.
  Result<bool> removeDamagedPack(const PackId& packId, const std::function<bool(std::string_view sha1)>& needed);
  // The object from a pack stored lately that the listing did not show,
  // checked against its name; nullopt where none holds it whole.
  std::optional<Bytes> dataFromPackStoredLately(std::string_view sha1);
  void dropIndex();

  Doze& doze_;
  StorageType storageType_;
  std::string packSetName_;
  bool savePacksToCache_;
  bool loadExistingMutablePackFiles_;
  std::unique_ptr<Index> index_;  // null: not loaded
  // The packs of the last listing that were read, in the listing's order,
  // and those that could not be read whole, with why.
  std::vector<PackId> listedPacks_;
  std::vector<std::pair<PackId, std::string>> unreadablePacks_;
  // The packs of the last listing known to be stored damaged.
  std::vector<PackId> damagedPacks_;
  // The objects of the packs stored lately that the last listing did not
  // show, by SHA-1 (loaded at the first object no listed pack holds).
  std::optional<std::unordered_map<std::string, PackIndexEntry>> storedLately_;
  std::vector<PackId> packIds_;
  std::unordered_map<std::string, std::uint32_t> packNumbers_;
  // Packs whose objects are stored again when put (their SHA-1s).
  std::unordered_set<std::string> packsStoredAgain_;
  // Packs an object was read from, asked once whether they are stored
  // damaged (their SHA-1s).
  std::unordered_set<std::string> packsChecked_;
  std::unique_ptr<PackBuilder> packBuilder_;
  RestoreWait restoreWait_;
};

}  // namespace vog
