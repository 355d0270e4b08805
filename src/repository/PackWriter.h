// PackWriter lays out a pack file and its index from objects given in
// ascending SHA-1 order: the one place that knows both byte formats' writing
// side. Used by PackBuilder and PackIndexGenerator. Not thread-safe; one
// writer makes one pack.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class PackWriter {
 public:
  static constexpr std::uint32_t kPackSignature = 0x5041434B;  // "PACK"
  static constexpr std::uint32_t kPackVersion = 2;
  static constexpr std::uint64_t kPackHeaderLength = 16;
  static constexpr std::uint64_t kEntryFraming = 10;  // two absent strings and a UInt64 length

  // Index entries of objects with these raw SHA-1 first bytes follow.
  using FanOutCounts = std::array<std::uint32_t, 256>;

  // Starts the index (magic, version, fan-out from the per-first-byte counts)
  // and, when withPack, the pack header for objectCount objects.
  PackWriter(const FanOutCounts& counts, std::uint64_t objectCount, bool withPack, std::uint64_t packSizeHint);

  // Appends one object in ascending SHA-1 order: the index entry (offset in
  // the pack being written) and the pack entry.
  void addObject(const std::array<std::uint8_t, 20>& sha1, std::span<const std::uint8_t> data);
  // Appends only an index entry for an object at a known offset.
  void addIndexEntry(const std::array<std::uint8_t, 20>& sha1, std::uint64_t offset, std::uint64_t length);

  // Appends the SHA-1 trailer to the pack and (when wanted) to the index.
  [[nodiscard]] Result<void> finish(bool indexTrailer);

  Bytes& pack() { return pack_; }
  Bytes& index() { return index_; }

  // 40 hex digits to 20 raw bytes; -1 for anything else.
  [[nodiscard]] static Result<std::array<std::uint8_t, 20>> rawSHA1(std::string_view sha1, std::string_view domain);

 private:
  Bytes pack_;
  Bytes index_;
  bool withPack_;
};

}  // namespace vog
