// The Amazon Glacier SHA-256 tree hash: SHA-256 of each 1 MiB chunk, then of
// adjacent pairs level by level until one hash remains. Stateless; safe on any
// thread; memory is 32 bytes per chunk.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class SHA256TreeHash {
 public:
  static constexpr std::size_t kChunkSize = 1048576;
  // The 32-byte tree hash; of empty data, the SHA-256 of empty data.
  [[nodiscard]] static Result<Bytes> treeHashOfData(std::span<const std::uint8_t> data);
};

}  // namespace vog
