#include "repository/PackSet.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <thread>

#include <fmt/format.h>

#include "groundwork/crypto/SHA1Hash.h"
#include "groundwork/shared/Log.h"
#include "repository/BlobKey.h"
#include "repository/PackIndexGenerator.h"
#include "repository/BinarySHA1.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

std::unexpected<Error> notInPackSet(std::string_view sha1) {
  return fail(PackSet::errorDomain(), ErrorCode::NotFound, fmt::format("{} not found in packset", sha1));
}

bool isDozeError(const Error& e, std::int64_t code) {
  return e.domain() == Doze::errorDomain() && e.code() == code;
}

constexpr std::chrono::seconds kRestorePollInterval{10};
constexpr std::uint64_t kRepairRestoreDays = 10;

}  // namespace

PackSet::PackSet(Doze& doze, StorageType storageType, std::string packSetName, bool savePacksToCache,
                 bool loadExistingMutablePackFiles)
    : doze_(doze),
      storageType_(storageType),
      packSetName_(std::move(packSetName)),
      savePacksToCache_(savePacksToCache),
      loadExistingMutablePackFiles_(loadExistingMutablePackFiles) {}

PackSet::~PackSet() = default;

void PackSet::dropIndex() {
  index_.reset();
  storedLately_.reset();
}

std::uint32_t PackSet::packNumber(const PackId& packId) {
  auto [it, added] = packNumbers_.try_emplace(packId.packSHA1(), static_cast<std::uint32_t>(packIds_.size()));
  if (added) packIds_.push_back(packId);
  return it->second;
}

std::optional<PackIndexEntry> PackSet::entryForSHA1(std::string_view sha1) const {
  RawSHA1 key;
  if (!index_ || !BinarySHA1::parse(sha1, key)) return std::nullopt;
  auto it = index_->find(key);
  if (it == index_->end()) return std::nullopt;
  return PackIndexEntry(packIds_[it->second.pack], it->second.offset, it->second.dataLength, std::string(sha1));
}

Result<PackIndex> PackSet::rebuildIndex(const PackId& packId, bool store) {
  VOG_TRY(packData, doze_.packDataForPackId(packId, storageType_));
  // A pack is named by the SHA-1 of its bytes: other bytes are damaged (a
  // write that arrived so and was never taken as stored leaves such a pack
  // without an index). An index made from them would vouch for objects of
  // a pack that readers refuse whole; its objects count as absent instead.
  VOG_TRY(packSHA1, SHA1Hash::hashData(packData));
  if (packSHA1 != packId.packSHA1()) {
    return fail(errorDomain(), ErrorCode::General,
                fmt::format("pack {} is damaged: its bytes hash to {}; no index is made from it", packId.description(),
                            packSHA1));
  }
  VOG_TRY(indexData, PackIndexGenerator(packId, packData).indexData());
  if (store) {
    LogInfo("storing fixed index for {}", packId.description());
    // Stored over the broken or missing one only now that it exists.
    VOG_TRYV(doze_.putIndexData(indexData, packId));
  }
  return PackIndex(packId, std::move(indexData));
}

Result<PackIndex> PackSet::packIndexForPackId(const PackId& packId) {
  auto indexData = doze_.indexDataForPackId(packId);
  if (!indexData && indexData.error().code() == ErrorCode::NotFound) {
    // One "not found" says nothing of absence (a replica that lags, a proxy
    // that loses its way): the index is asked for once more before the
    // pack is taken to have none.
    LogWarn("the index of pack {} answered \"not found\"; asking once more", packId.description());
    indexData = doze_.indexDataForPackId(packId);
  }
  if (indexData) return PackIndex(packId, std::move(*indexData));
  // An index every read of which arrived damaged on the way is made again
  // from its pack, whose name vouches for its bytes (an index made again
  // carries no trailer that would tell a damaged copy of it).
  const bool damagedOnTheWay = indexData.error().code() == ErrorCode::DigestMismatch;
  if ((indexData.error().code() != ErrorCode::NotFound && !damagedOnTheWay) || storageType_ != StorageType::S3) {
    return std::unexpected(indexData.error());
  }
  if (damagedOnTheWay) {
    LogWarn("the index of pack {} could not be read whole: {}; making it again from the pack", packId.description(),
            indexData.error().localizedDescription());
  }
  // Listed, then absent at every read: the set changed since its listing
  // (this pack merged into another and removed) or reads lag. An index made
  // again and stored would name objects of a pack that may be gone: it
  // serves this job only, where the pack still reads whole.
  const bool listed = !damagedOnTheWay && doze_.packIndexWasListed(packId);
  if (listed) LogWarn("the index of pack {} was listed and then not found", packId.description());
  auto rebuilt = rebuildIndex(packId, !listed);
  if (!rebuilt) {
    // An outage says nothing about the pack: the load fails and is tried again.
    if (rebuilt.error().isTransientError()) return rebuilt;
    // The listing shows the pack. An index that answers "not found" beside
    // bytes that cannot be read whole says that this job could not read it,
    // not that it is absent or damaged at rest (a lagging replica, a cache
    // that serves a copy damaged on the way). Nothing is removed on what
    // reads show: the pack may hold the only copy of its objects, which
    // count as absent to this job and are stored again.
    LogWarn("pack {} has no index this job could read and none can be made from its bytes; leaving it in place: {}",
            packId.description(), rebuilt.error().localizedDescription());
    return fail(errorDomain(), kErrorUnreadablePacks,
                fmt::format("pack {} could not be read whole: its index: {}; its bytes: {}", packId.description(),
                            indexData.error().localizedDescription(), rebuilt.error().localizedDescription()));
  }
  return rebuilt;
}

Result<std::optional<std::string>> PackSet::unprovenPackNotWhole(const PackId& packId) {
  // This computer's last write of the pack failed or was never shown whole,
  // and its index may be one this computer wrote after it: an index names
  // objects of a pack only once the pack reads whole at the destination.
  if (storageType_ != StorageType::S3 || !doze_.lastWriteOfPackFailed(packId, storageType_)) {
    return std::optional<std::string>();
  }
  auto packData = doze_.packDataForPackId(packId, storageType_);
  if (!packData) {
    if (packData.error().isTransientError()) return std::unexpected(packData.error());
    return std::optional<std::string>(
        fmt::format("this computer's last write of it was not shown stored whole, and it could not be read: {}",
                    packData.error().localizedDescription()));
  }
  VOG_TRY(packSHA1, SHA1Hash::hashData(*packData));
  if (packSHA1 == packId.packSHA1()) return std::optional<std::string>();
  return std::optional<std::string>(
      fmt::format("this computer's last write of it was not shown stored whole, and its bytes hash to {}", packSHA1));
}

Result<void> PackSet::loadPackIndexEntries() {
  if (index_) return {};
  VOG_TRY(packIds, doze_.packIdsForPackSet(packSetName_, storageType_));
  auto index = std::make_unique<Index>();
  std::vector<PackId> listed;
  std::vector<std::pair<PackId, std::string>> unreadable;
  std::vector<PackId> damagedPacks;
  std::optional<PackId> seed;
  for (const PackId& packId : packIds) {
    // A pack known to be stored damaged: a copy of one of its objects in
    // another pack is read in its place, and its objects put are stored
    // again. It seeds no builder (its objects go in one by one).
    const bool damaged = doze_.isPackKnownDamaged(packId, storageType_);
    if (damaged) damagedPacks.push_back(packId);
    if (auto why = unprovenPackNotWhole(packId); !why) {
      return std::unexpected(why.error());
    } else if (*why) {
      LogWarn("skipping pack {}: {}", packId.description(), **why);
      unreadable.emplace_back(packId, **why);
      continue;
    }
    auto packIndex = packIndexForPackId(packId);
    if (!packIndex) {
      const Error& error = packIndex.error();
      if (error.code() != ErrorCode::NotFound && !isUnreadablePacksError(error)) {
        // Skipping it would hide its objects: they would be stored again,
        // and a compaction would not know they exist.
        LogError("failed to get pack index for {}: {}", packId.description(), error.localizedDescription());
        return std::unexpected(error);
      }
      LogWarn("failed to get pack index for {}: {}", packId.description(), error.localizedDescription());
      unreadable.emplace_back(packId, error.localizedDescription());
      continue;
    }
    auto entries = packIndex->packIndexEntries();
    if (!entries && storageType_ == StorageType::S3) {
      LogWarn("failed to read pack index entries for {}: {}; rebuilding it", packId.description(),
              entries.error().localizedDescription());
      auto rebuilt = rebuildIndex(packId);
      if (rebuilt) {
        entries = rebuilt->packIndexEntries();
      } else if (rebuilt.error().isTransientError()) {
        LogError("failed to rebuild the index of {}: {}", packId.description(), rebuilt.error().localizedDescription());
        return std::unexpected(rebuilt.error());
      }
    }
    if (!entries) {
      // A damaged pack must not stop every later backup of the folder: its
      // objects count as absent to what is stored (they are stored again in
      // new packs), but a read of an object found nowhere else says that
      // this pack could not be read. The pack itself stays for a later
      // repair.
      LogWarn("failed to read pack index entries for {}: {}; skipping the pack", packId.description(),
              entries.error().localizedDescription());
      unreadable.emplace_back(packId,
                              fmt::format("its index does not parse ({})", entries.error().localizedDescription()));
      continue;
    }
    listed.push_back(packId);
    const std::uint32_t number = packNumber(packId);
    if (damaged) packsStoredAgain_.insert(packId.packSHA1());
    std::uint64_t end = 0;
    for (const PackIndexEntry& entry : *entries) {
      RawSHA1 key;
      if (!BinarySHA1::parse(entry.objectSHA1(), key)) continue;
      const Slot slot{entry.offset(), entry.dataLength(), number};
      if (damaged) {
        index->try_emplace(key, slot);
      } else {
        (*index)[key] = slot;
      }
      end = std::max(end, entry.offset() + entry.dataLength());
    }
    if (!seed && !damaged && storageType_ == StorageType::S3 && loadExistingMutablePackFiles_ &&
        end < maxReusablePackFileSizeBytes()) {
      seed = packId;
    }
  }
  if (!packBuilder_) {
    packBuilder_ = seed ? std::make_unique<PackBuilder>(doze_, storageType_, packSetName_, *seed, savePacksToCache_)
                        : std::make_unique<PackBuilder>(doze_, storageType_, packSetName_, savePacksToCache_);
  }
  index_ = std::move(index);
  listedPacks_ = std::move(listed);
  unreadablePacks_ = std::move(unreadable);
  damagedPacks_ = std::move(damagedPacks);
  return {};
}

std::unexpected<Error> PackSet::notHeld(std::string_view sha1) const {
  if (unreadablePacks_.empty()) return notInPackSet(sha1);
  const auto& [first, why] = unreadablePacks_.front();
  const std::size_t others = unreadablePacks_.size() - 1;
  return fail(errorDomain(), kErrorUnreadablePacks,
              fmt::format("{} is in none of the packs of {} that could be read, and {}{} could not be read whole "
                          "({}){}",
                          sha1, packSetName_, unreadablePacks_.size() == 1 ? "pack " : "packs ", first.description(),
                          why, others == 0 ? std::string() : fmt::format(", and {} more", others)));
}

Result<void> PackSet::forEachPackedObject(const std::function<Result<void>(std::string_view sha1)>& visit) {
  VOG_TRYV(loadPackIndexEntries());
  // A copy: a visit that reads may make the set list its packs again.
  const std::vector<PackId> packs = listedPacks_;
  for (const PackId& packId : packs) {
    VOG_TRY(packIndex, packIndexForPackId(packId));
    VOG_TRY(entries, packIndex.packIndexEntries());
    for (const PackIndexEntry& entry : entries) VOG_TRYV(visit(entry.objectSHA1()));
  }
  return {};
}

Result<std::size_t> PackSet::removeDamagedPacks(const std::function<bool(std::string_view sha1)>& needed) {
  if (storageType_ != StorageType::S3) return 0;
  VOG_TRYV(loadPackIndexEntries());
  const std::vector<PackId> damaged = damagedPacks_;
  std::size_t removed = 0;
  for (const PackId& packId : damaged) {
    auto gone = removeDamagedPack(packId, needed);
    if (!gone) {
      if (gone.error().code() == ErrorCode::AbortRequested) return std::unexpected(gone.error());
      LogWarn("leaving pack {}, stored damaged, in place: {}", packId.description(),
              gone.error().localizedDescription());
    } else if (*gone) {
      ++removed;
    }
  }
  // What is gone is listed no more.
  if (removed > 0) dropIndex();
  return removed;
}

Result<bool> PackSet::removeDamagedPack(const PackId& packId,
                                        const std::function<bool(std::string_view sha1)>& needed) {
  auto leave = [&](const std::string& why) -> Result<bool> {
    LogWarn("leaving pack {}, stored damaged, in place: {}", packId.description(), why);
    return false;
  };
  VOG_TRY(stored, doze_.provenDamagedPackData(packId, storageType_));
  if (!stored) return leave("the copy the destination stores is not proven damaged by its own digest");
  // What readers take from it: the objects its index names (whole or
  // damaged). Without an index no reader takes anything from it, and what
  // its bytes hold whole is all there is to keep.
  auto named = [&]() -> Result<std::vector<PackIndexEntry>> {
    auto index = doze_.indexDataForPackId(packId);
    if (!index && index.error().code() == ErrorCode::NotFound && !doze_.packIndexWasListed(packId)) {
      VOG_TRY(made, PackIndexGenerator(packId, *stored).indexData());
      return PackIndex(packId, std::move(made)).packIndexEntries();
    }
    if (!index) return std::unexpected(index.error());
    return PackIndex(packId, std::move(*index)).packIndexEntries();
  }();
  if (!named) return leave(fmt::format("what it holds cannot be told: {}", named.error().localizedDescription()));
  // Each object that is needed, by the pack holding it elsewhere.
  std::map<PackId, std::vector<std::string>> elsewhere;
  for (const PackIndexEntry& entry : *named) {
    const std::string& sha1 = entry.objectSHA1();
    if (!needed(sha1)) continue;
    auto holder = entryForSHA1(sha1);
    const bool held = holder && holder->packId() != packId &&
                      std::ranges::find(listedPacks_, holder->packId()) != listedPacks_.end() &&
                      !doze_.isPackKnownDamaged(holder->packId(), storageType_);
    if (!held) return leave(fmt::format("object {}, which a backup needs, is in no other pack the listing shows", sha1));
    elsewhere[holder->packId()].push_back(sha1);
  }
  // Held whole: each such pack read at the destination is its name, and
  // holds the objects under theirs.
  for (const auto& [holder, sha1s] : elsewhere) {
    VOG_TRY(whole, doze_.packDataStoredWhole(holder, storageType_));
    if (!whole) {
      return leave(fmt::format("pack {}, which holds object {} that a backup needs, does not read whole there",
                               holder.description(), sha1s.front()));
    }
    VOG_TRY(madeIndex, PackIndexGenerator(holder, *whole).indexData());
    VOG_TRY(entries, PackIndex(holder, std::move(madeIndex)).packIndexEntries());
    std::unordered_set<std::string> holds;
    for (const PackIndexEntry& entry : entries) holds.insert(entry.objectSHA1());
    for (const std::string& sha1 : sha1s) {
      if (!holds.contains(sha1)) {
        return leave(fmt::format("pack {}, whose index names object {} that a backup needs, does not hold it",
                                 holder.description(), sha1));
      }
    }
  }
  VOG_TRY(removed, doze_.removeDamagedPack(packId, storageType_));
  if (!removed) return leave("the destination shows it otherwise now than when it was found damaged");
  LogInfo("removed pack {}: stored damaged, as the destination's digest of it shows, and every one of its objects "
          "that a backup needs ({}) is held whole by another pack",
          packId.description(), std::accumulate(elsewhere.begin(), elsewhere.end(), std::size_t{0},
                                                [](std::size_t n, const auto& held) { return n + held.second.size(); }));
  return true;
}

Result<std::optional<std::uint64_t>> PackSet::containsBlobForSHA1(std::string_view sha1) {
  VOG_TRYV(loadPackIndexEntries());
  if (auto entry = entryForSHA1(sha1)) return std::optional<std::uint64_t>(entry->dataLength());
  return packBuilder_->containsObjectForSHA1(sha1);
}

bool PackSet::putWouldCommit(std::size_t bytes) const {
  return packBuilder_ && packBuilder_->size() + bytes > kMaxPackFileSizeBytes;
}

void PackSet::storeAgainObjectsOfPackHolding(std::string_view sha1) {
  if (auto entry = entryForSHA1(sha1)) {
    LogWarn("pack {} holds a damaged object; its objects are stored again when put", entry->packId().description());
    packsStoredAgain_.insert(entry->packId().packSHA1());
  }
}

void PackSet::takeInWholeObjectsOf(const PackId& packId) {
  // A reader that checks each pack as a whole (a restore elsewhere) takes
  // nothing from a pack whose bytes are not its name: its whole objects go
  // into the builder, and are stored in a new pack with what this job
  // stores next. Those a readable pack holds too are read from there.
  packsStoredAgain_.insert(packId.packSHA1());
  auto entries = [&]() -> Result<std::vector<PackIndexEntry>> {
    VOG_TRY(packIndex, packIndexForPackId(packId));
    return packIndex.packIndexEntries();
  }();
  if (!entries) {
    LogWarn("pack {} is stored damaged, and its index could not be read to store its whole objects again: {}",
            packId.description(), entries.error().localizedDescription());
    return;
  }
  std::size_t taken = 0;
  std::size_t damaged = 0;
  for (const PackIndexEntry& entry : *entries) {
    auto slot = entryForSHA1(entry.objectSHA1());
    if (!slot || slot->packId() != packId || packBuilder_->containsObjectForSHA1(entry.objectSHA1())) continue;
    auto data = doze_.dataForPackIndexEntry(entry, storageType_);
    auto sha1 = [&]() -> Result<std::string> {
      if (!data) return std::unexpected(data.error());
      return SHA1Hash::hashData(*data);
    }();
    if (!sha1 || *sha1 != entry.objectSHA1()) {
      ++damaged;
      LogWarn("object {} of pack {} is damaged: {}", entry.objectSHA1(), packId.description(),
              sha1 ? fmt::format("its bytes hash to {}", *sha1) : sha1.error().localizedDescription());
      continue;
    }
    packBuilder_->addData(std::move(*data), entry.objectSHA1());
    ++taken;
  }
  LogWarn("pack {} is stored damaged: {} of its objects are stored again in a new pack, {} damaged are lost",
          packId.description(), taken, damaged);
}

Result<void> PackSet::putData(std::span<const std::uint8_t> data, std::string_view sha1, bool again) {
  VOG_TRYV(loadPackIndexEntries());
  const auto entry = entryForSHA1(sha1);
  const bool held = !again && entry && !packsStoredAgain_.contains(entry->packId().packSHA1());
  if (!held && !packBuilder_->containsObjectForSHA1(sha1)) {
    packBuilder_->addData(Bytes(data.begin(), data.end()), std::string(sha1));
  }
  if (packBuilder_->size() > kMaxPackFileSizeBytes) {
    LogDebug("pack builder is full for pack set {}", packSetName_);
    VOG_TRYV(commit());
  }
  return {};
}

Result<void> PackSet::commit() {
  // A builder holding only empty objects (an empty file's chunk encrypts to
  // 0 bytes) is committed too: skipping it would leave keys to nowhere.
  if (!packBuilder_ || !packBuilder_->isModified()) return {};
  VOG_TRY(packId, packBuilder_->commit());
  LogDebug("committed new PackId {}", packId.description());
  packBuilder_ = std::make_unique<PackBuilder>(doze_, storageType_, packSetName_, savePacksToCache_);
  auto indexData = doze_.indexDataForPackId(packId);
  if (!indexData) {
    dropIndex();
    return std::unexpected(indexData.error());
  }
  VOG_TRY(entries, PackIndex(packId, std::move(*indexData)).packIndexEntries());
  if (!index_) return {};  // loaded again, with the new pack, at the next use
  const std::uint32_t number = packNumber(packId);
  for (const PackIndexEntry& entry : entries) {
    RawSHA1 key;
    if (BinarySHA1::parse(entry.objectSHA1(), key)) (*index_)[key] = Slot{entry.offset(), entry.dataLength(), number};
  }
  return {};
}

Result<Bytes> PackSet::dataForSHA1Once(std::string_view sha1) {
  if (storageType_ == StorageType::Glacier) {
    return fail(errorDomain(), ErrorCode::General, "cannot get pack data directly from Glacier");
  }
  VOG_TRYV(loadPackIndexEntries());
  if (auto entry = entryForSHA1(sha1)) {
    auto data = doze_.dataForPackIndexEntry(*entry, storageType_);
    // The first read of a pack is the one that finds it stored damaged.
    if (packsChecked_.insert(entry->packId().packSHA1()).second &&
        doze_.isPackKnownDamaged(entry->packId(), storageType_)) {
      takeInWholeObjectsOf(entry->packId());
    }
    return data;
  }
  auto data = packBuilder_->dataForSHA1(sha1);
  if (!data && data.error().isErrorWithDomain(PackBuilder::errorDomain(), ErrorCode::NotFound)) {
    // A backup goes on from the commit its job before stored, which a
    // listing that lags may not show yet: read for telling what changed,
    // where this computer stored it whole lately.
    if (loadExistingMutablePackFiles_) {
      if (auto lately = dataFromPackStoredLately(sha1)) return std::move(*lately);
    }
    return notHeld(sha1);
  }
  return data;
}

std::optional<Bytes> PackSet::dataFromPackStoredLately(std::string_view sha1) {
  if (!storedLately_) {
    storedLately_.emplace();
    // A listing that shows none of the set's packs may be of a set emptied
    // since (this computer's folder removed at the destination): nothing
    // tells it from one that lags, and a copy would name what is gone.
    if (listedPacks_.empty() && unreadablePacks_.empty()) return std::nullopt;
    std::unordered_set<std::string> shown;
    for (const PackId& packId : listedPacks_) shown.insert(packId.packSHA1());
    for (const auto& [packId, why] : unreadablePacks_) shown.insert(packId.packSHA1());
    for (const PackId& packId : doze_.packsStoredLately(packSetName_, storageType_)) {
      // Shown by the listing, or made by this job: in the index already.
      if (shown.contains(packId.packSHA1()) || packNumbers_.contains(packId.packSHA1())) continue;
      auto entries = [&]() -> Result<std::vector<PackIndexEntry>> {
        VOG_TRY(indexData, doze_.indexDataForPackId(packId));
        return PackIndex(packId, std::move(indexData)).packIndexEntries();
      }();
      if (!entries) {
        LogDebug("pack {}, stored lately, has no index this job can read: {}", packId.description(),
                 entries.error().localizedDescription());
        continue;
      }
      for (PackIndexEntry& entry : *entries) storedLately_->try_emplace(entry.objectSHA1(), std::move(entry));
    }
  }
  auto found = storedLately_->find(std::string(sha1));
  if (found == storedLately_->end()) return std::nullopt;
  const PackIndexEntry& entry = found->second;
  auto data = doze_.dataForPackIndexEntry(entry, storageType_);
  auto hashed = data ? SHA1Hash::hashData(*data) : Result<std::string>(std::unexpected(data.error()));
  if (!hashed || *hashed != sha1) {
    LogWarn("object {} of pack {}, which this computer stored lately, could not be read whole from its copy: {}",
            sha1, entry.packId().description(),
            hashed ? fmt::format("its bytes hash to {}", *hashed) : hashed.error().localizedDescription());
    return std::nullopt;
  }
  LogInfo("object {} is in no pack the listing of {} shows; read from pack {}, which this computer stored lately",
          sha1, packSetName_, entry.packId().description());
  return std::move(*data);
}

Result<void> PackSet::waitForRestoredPack(const PackId& packId) {
  for (;;) {
    VOG_TRY(downloadable, doze_.isPackDownloadableWithId(packId, storageType_));
    if (downloadable) break;
    if (restoreWait_.stopRequested && restoreWait_.stopRequested()) {
      return fail(errorDomain(), ErrorCode::AbortRequested,
                  fmt::format("stopped while waiting for pack {} to be restored", packId.description()));
    }
    LogDetail("waiting for pack {} to be downloadable", packId.description());
    if (restoreWait_.sleep) {
      restoreWait_.sleep(kRestorePollInterval);
    } else {
      std::this_thread::sleep_for(kRestorePollInterval);
    }
  }
  LogDebug("pack is downloadable");
  return {};
}

Result<Bytes> PackSet::dataForSHA1(std::string_view sha1, bool withRetry) {
  const int attempts = withRetry ? 10 : 1;
  std::optional<Error> last;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto data = dataForSHA1Once(sha1);
    if (data) return data;
    last = data.error();
    if (isDozeError(*last, ErrorCode::NotFound)) {
      // A pack the index names is gone: list the set and load it again.
      dropIndex();
      continue;
    }
    if (!isDozeError(*last, ErrorCode::InvalidPackIndexEntry)) return std::unexpected(*last);
    LogError("invalid pack index entry (recreating index): {}", last->localizedDescription());
    auto entry = entryForSHA1(sha1);
    dropIndex();
    if (!entry) return std::unexpected(*last);
    const PackId& packId = entry->packId();
    if (storageType_ == StorageType::S3Glacier) {
      LogInfo("restoring pack {} in order to recreate index", packId.description());
      VOG_TRYV(doze_.restorePackWithId(packId, kRepairRestoreDays, storageType_));
      VOG_TRYV(waitForRestoredPack(packId));
    }
    // The broken index is replaced only by its rebuilt successor; it is
    // never deleted first, so a failed rebuild leaves the pack indexed.
    if (auto rebuilt = rebuildIndex(packId); !rebuilt) {
      if (rebuilt.error().isTransientError()) return std::unexpected(rebuilt.error());
      // A pack whose bytes are not its name: the record is as damaged as
      // any object of it whose bytes do not hash to its name.
      return fail(
          errorDomain(), kErrorUnreadablePacks,
          fmt::format("{} could not be read from pack {} ({}), and no index can be made from the pack: {}", sha1,
                      packId.description(), last->localizedDescription(), rebuilt.error().localizedDescription()));
    }
  }
  return std::unexpected(*last);
}

Result<bool> PackSet::isObjectDownloadableForSHA1(std::string_view sha1) {
  VOG_TRYV(loadPackIndexEntries());
  auto entry = entryForSHA1(sha1);
  if (!entry) return notInPackSet(sha1);
  return doze_.isPackDownloadableWithId(entry->packId(), storageType_);
}

Result<bool> PackSet::restorePackForBlobWithSHA1(std::string_view sha1, std::uint64_t forDays) {
  VOG_TRYV(loadPackIndexEntries());
  auto entry = entryForSHA1(sha1);
  if (!entry) return notInPackSet(sha1);
  auto restored = doze_.restorePackWithId(entry->packId(), forDays, storageType_);
  if (!restored && isDozeError(restored.error(), ErrorCode::NotFound)) {
    return fail(errorDomain(), ErrorCode::NotFound,
                fmt::format("blob {} not found because pack {} not found", sha1, entry->packId().description()));
  }
  return restored;
}

Result<PackId> PackSet::packIdForSHA1(std::string_view sha1) {
  VOG_TRYV(loadPackIndexEntries());
  auto entry = entryForSHA1(sha1);
  if (!entry) {
    return fail(errorDomain(), ErrorCode::NotFound,
                fmt::format("object {} not found in pack set {}", sha1, packSetName_));
  }
  return entry->packId();
}

}  // namespace vog
