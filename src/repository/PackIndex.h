// PackIndex parses the index of one pack: magic, version, a 256-word fan-out
// and 40-byte entries (offset, length, SHA-1, zero word) in ascending SHA-1
// order, optionally followed by a SHA-1 trailer. Lengths are checked before
// any entry is read. Holds its bytes; one thread at a time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"
#include "repository/PackId.h"
#include "repository/PackIndexEntry.h"

namespace vog {

class PackIndex {
 public:
  static constexpr std::string_view errorDomain() { return "PackIndexErrorDomain"; }
  static constexpr std::uint32_t kMagic = 0xff744f63;
  static constexpr std::uint32_t kVersion = 2;
  static constexpr std::uint64_t kHeaderLength = 1032;  // magic, version, fan-out
  static constexpr std::uint64_t kEntryLength = 40;

  PackIndex(PackId packId, Bytes indexData) : packId_(std::move(packId)), indexData_(std::move(indexData)) {}

  // Every entry in index order; -1 when the data is too short for its count.
  [[nodiscard]] Result<std::vector<PackIndexEntry>> packIndexEntries() const;

  // The entry of one object (SHA-1 text, either case) by fan-out and binary
  // search, without parsing the rest; nullopt when absent or unreadable.
  std::optional<PackIndexEntry> entryForSHA1(std::string_view sha1) const;

  const PackId& packId() const { return packId_; }
  const Bytes& indexData() const { return indexData_; }
  std::string description() const { return "<PackIndex: " + packId_.description() + ">"; }

 private:
  // The object count, when the data is long enough to hold it and its entries.
  Result<std::uint64_t> checkedCount() const;
  PackIndexEntry entryAt(std::uint64_t i) const;

  PackId packId_;
  Bytes indexData_;
};

}  // namespace vog
