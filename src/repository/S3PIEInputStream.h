// S3PIEInputStream reads a set of packs object by object: each call gives the
// next object's index entry (real offset, length, SHA-1 computed from the
// bytes) together with its bytes. Pack-set compaction uses it. Forward only;
// one pack is held in memory at a time. Belongs to one thread; the storage
// layer must outlive it.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"
#include "repository/Doze.h"
#include "repository/PackId.h"
#include "repository/PackIndexEntry.h"

namespace vog {

class BufferedInputStream;
class DataInputStream;

class S3PIEInputStream {
 public:
  static constexpr std::string_view packErrorDomain() { return "PackErrorDomain"; }

  struct Item {
    PackIndexEntry entry;
    Bytes data;
  };

  S3PIEInputStream(Doze& doze, const std::set<PackId>& packIds);
  ~S3PIEInputStream();
  S3PIEInputStream(const S3PIEInputStream&) = delete;
  S3PIEInputStream& operator=(const S3PIEInputStream&) = delete;

  // The next object, nullopt once every pack has been read, or the error.
  [[nodiscard]] Result<std::optional<Item>> nextPackIndexEntry();

 private:
  Result<void> openPack(const PackId& packId);

  Doze& doze_;
  std::vector<PackId> packIds_;
  std::size_t packIdsIndex_ = 0;
  std::optional<PackId> currentPackId_;
  Bytes packData_;
  std::unique_ptr<DataInputStream> dis_;
  std::unique_ptr<BufferedInputStream> bis_;
  std::uint64_t objectCount_ = 0;
  std::uint64_t objectIndex_ = 0;
};

}  // namespace vog
