// PackIndexGenerator rebuilds the index of a pack whose index is missing,
// from the pack bytes alone. Offsets are the real positions of the entries
// as read, so packs written in any order, or with MIME type and name
// strings, index correctly. The rebuilt index has no trailer. Holds a view
// of the caller's pack bytes, which must outlive it; one thread at a time.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"
#include "repository/PackId.h"

namespace vog {

class PackIndexGenerator {
 public:
  static constexpr std::string_view errorDomain() { return "PackIndexGeneratorErrorDomain"; }

  PackIndexGenerator(PackId packId, std::span<const std::uint8_t> packData)
      : packId_(std::move(packId)), packData_(packData) {}

  // New index bytes, or -1 "failed to recreate index from pack {}: {}".
  [[nodiscard]] Result<Bytes> indexData() const;

 private:
  Result<Bytes> generate() const;

  PackId packId_;
  std::span<const std::uint8_t> packData_;
};

}  // namespace vog
