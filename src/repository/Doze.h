// Doze is the storage layer's protocol: the one place that knows where a
// computer's heads, reflog entries, standalone objects, packs and pack
// indexes live at a destination. Callers pass SHA-1s, pack ids and folder
// UUIDs and never build a destination path. Implementations belong to the
// thread that runs the job and take no locks.
//
// The pack operations are declared here; the head, reflog and standalone
// object operations join them with the storage layer itself.
#pragma once
#include <cstdint>
#include <set>
#include <string_view>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"
#include "repository/PackId.h"
#include "repository/PackIndexEntry.h"

namespace vog {

class Doze {
 public:
  static constexpr std::string_view errorDomain() { return "DozeErrorDomain"; }

  virtual ~Doze() = default;

  [[nodiscard]] virtual Result<std::set<PackId>> packIdsForPackSet(std::string_view packSetName,
                                                                   std::uint32_t storageType) = 0;
  // A missing index is code -2.
  [[nodiscard]] virtual Result<Bytes> indexDataForPackId(const PackId& packId) = 0;
  [[nodiscard]] virtual Result<void> putIndexData(const Bytes& indexData, const PackId& packId) = 0;
  [[nodiscard]] virtual Result<void> deleteIndex(const PackId& packId) = 0;
  [[nodiscard]] virtual Result<std::uint64_t> sizeOfPackWithId(const PackId& packId, std::uint32_t storageType) = 0;
  [[nodiscard]] virtual Result<bool> isPackDownloadableWithId(const PackId& packId, std::uint32_t storageType) = 0;
  [[nodiscard]] virtual Result<void> restorePackWithId(const PackId& packId, std::uint64_t forDays,
                                                       std::uint32_t storageType,
                                                       bool* alreadyRestoredOrRestoring) = 0;
  [[nodiscard]] virtual Result<Bytes> packDataForPackId(const PackId& packId, std::uint32_t storageType) = 0;
  [[nodiscard]] virtual Result<Bytes> dataForPackIndexEntry(const PackIndexEntry& entry,
                                                            std::uint32_t storageType) = 0;
  [[nodiscard]] virtual Result<void> putPackData(const Bytes& packData, const PackId& packId,
                                                 std::uint32_t storageType, bool saveToCache) = 0;
  [[nodiscard]] virtual Result<void> deletePack(const PackId& packId, std::uint32_t storageType) = 0;
};

}  // namespace vog
