// PackBuilder assembles one pack in memory for a pack set: objects are added
// under their SHA-1s (optionally seeded from an existing pack), and commit()
// writes the pack and its index in ascending SHA-1 order, stores both and
// deletes the pack it replaced. Seeded objects are checked against their
// SHA-1s, and a pack whose index cannot be rebuilt is left alone. Belongs to
// the one thread of its pack set; the storage layer must outlive it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"
#include "repository/Doze.h"
#include "repository/PackId.h"

namespace vog {

class PackBuilder {
 public:
  static constexpr std::string_view errorDomain() { return "PackBuilderErrorDomain"; }

  // An empty builder.
  PackBuilder(Doze& doze, StorageType storageType, std::string packSetName, bool savePacksToCache);
  // A builder seeded with the objects of sourcePackId (storage type 1 only).
  // Never fails: a source that cannot be loaded leaves an empty builder that
  // will not delete it.
  PackBuilder(Doze& doze, StorageType storageType, std::string packSetName, const PackId& sourcePackId,
              bool savePacksToCache);
  PackBuilder(const PackBuilder&) = delete;
  PackBuilder& operator=(const PackBuilder&) = delete;

  // Adds an object under the caller's SHA-1 (not hashed here); an SHA-1
  // already present keeps its first bytes.
  void addData(Bytes data, const std::string& sha1);
  // The object's stored length when the builder holds it; nullopt otherwise.
  std::optional<std::uint64_t> containsObjectForSHA1(std::string_view sha1) const;
  // -2 "object not found for {} in pack builder".
  [[nodiscard]] Result<Bytes> dataForSHA1(std::string_view sha1) const;

  std::uint64_t size() const { return size_; }
  std::vector<std::string> sha1s() const;
  bool isModified() const { return modified_; }
  const std::optional<PackId>& sourcePackId() const { return sourcePackId_; }
  const std::string& packSetName() const { return packSetName_; }
  StorageType storageType() const { return storageType_; }

  // Writes and stores the pack and its index, then deletes a replaced source
  // pack; returns the new pack's id.
  [[nodiscard]] Result<PackId> commit();

  // The pack and index bytes of the current contents, without storing them.
  struct Written {
    Bytes pack;
    Bytes index;
    std::string packSHA1;
  };
  [[nodiscard]] Result<Written> writeIndexAndPack() const;

 private:
  Result<void> addSourcePackEntries();

  Doze& doze_;
  StorageType storageType_;
  std::string packSetName_;
  bool savePacksToCache_;
  std::optional<PackId> sourcePackId_;
  std::unordered_map<std::string, Bytes> datasBySHA1_;
  std::uint64_t size_ = 0;
  bool modified_ = false;
};

}  // namespace vog
