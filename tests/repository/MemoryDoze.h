// An in-memory storage layer for pack tests: packs and indexes live in maps,
// every call is counted, and a pack or index can be made to go missing.
// One thread at a time.
#pragma once
#include <map>
#include <set>
#include <string>

#include "repository/Doze.h"

namespace vog::test {

// Tests hand this store to the pack classes and then read or alter the maps directly. Reads of
// something that is not there fail with code -2 in the store's own error domain, which lets
// callers tell absence from other failures. Writes replace what is stored, and the put and delete
// counters go up by calls, whether or not anything changed.
class MemoryDoze : public Doze {
 public:
  // The storage type is part of the key, so one pack id can be held under two types with different
  // bytes.
  std::map<std::pair<PackId, StorageType>, Bytes> packs;
  // Keyed by pack id alone: packs of one id under two storage types share this index.
  std::map<PackId, Bytes> indexes;
  int deletedPacks = 0;
  int deletedIndexes = 0;
  int putIndexes = 0;

  // Walks all packs. A set with no packs gives an empty set, not an error.
  Result<std::set<PackId>> packIdsForPackSet(std::string_view packSetName, StorageType storageType) override {
    std::set<PackId> ids;
    for (const auto& [key, data] : packs) {
      if (key.first.packSetName() == packSetName && key.second == storageType) ids.insert(key.first);
    }
    return ids;
  }
  Result<Bytes> indexDataForPackId(const PackId& packId) override {
    auto it = indexes.find(packId);
    if (it == indexes.end()) return fail(errorDomain(), -2, "index not found");
    return it->second;
  }
  Result<void> putIndexData(const Bytes& indexData, const PackId& packId) override {
    ++putIndexes;
    indexes[packId] = indexData;
    return {};
  }
  Result<void> deleteIndex(const PackId& packId) override {
    ++deletedIndexes;
    indexes.erase(packId);
    return {};
  }
  Result<std::uint64_t> sizeOfPackWithId(const PackId& packId, StorageType storageType) override {
    auto it = packs.find({packId, storageType});
    if (it == packs.end()) return fail(errorDomain(), -2, "pack not found");
    return it->second.size();
  }
  // A missing pack answers false here, not the -2 of the other reads.
  Result<bool> isPackDownloadableWithId(const PackId& packId, StorageType storageType) override {
    return packs.contains({packId, storageType});
  }
  // Answers true even for a pack that is not stored, and changes nothing.
  Result<bool> restorePackWithId(const PackId&, std::uint64_t, StorageType) override { return true; }
  Result<Bytes> packDataForPackId(const PackId& packId, StorageType storageType) override {
    auto it = packs.find({packId, storageType});
    if (it == packs.end()) return fail(errorDomain(), -2, "pack not found");
    return it->second;
  }
  Result<Bytes> dataForPackIndexEntry(const PackIndexEntry&, StorageType) override {
    return fail(errorDomain(), -1, "not used by these tests");
  }
  Result<void> putPackData(const Bytes& packData, const PackId& packId, StorageType storageType, bool) override {
    packs[{packId, storageType}] = packData;
    return {};
  }
  Result<void> deletePack(const PackId& packId, StorageType storageType) override {
    ++deletedPacks;
    packs.erase({packId, storageType});
    return {};
  }
};

}  // namespace vog::test
