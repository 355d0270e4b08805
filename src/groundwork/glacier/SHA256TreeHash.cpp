/*
 * Hashes the data in chunks, then folds the list of hashes in half, level by level, until one is
 * left.
 */
#include "groundwork/glacier/SHA256TreeHash.h"

#include <algorithm>
#include <vector>

#include "groundwork/crypto/SHA256Hash.h"
#include "groundwork/shared/Try.h"

namespace vog {

Result<Bytes> SHA256TreeHash::treeHashOfData(std::span<const std::uint8_t> data) {
  // Without this return the level would stay empty and front() would have no element to give.
  if (data.empty()) return SHA256Hash::hashData(data);
  std::vector<Bytes> level;
  // Rounds up: 2.5 MiB needs 3 hashes. They then shrink to 2 and to 1.
  level.reserve((data.size() + kChunkSize - 1) / kChunkSize);
  for (std::size_t offset = 0; offset < data.size(); offset += kChunkSize) {
    VOG_TRY(hash, SHA256Hash::hashData(data.subspan(offset, std::min(kChunkSize, data.size() - offset))));
    level.push_back(std::move(hash));
  }
  // Holds two 32-byte hashes side by side, left one first; reused for each pair.
  Bytes pair(64);
  while (level.size() > 1) {
    std::vector<Bytes> next;
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      std::copy(level[i].begin(), level[i].end(), pair.begin());
      std::copy(level[i + 1].begin(), level[i + 1].end(), pair.begin() + 32);
      VOG_TRY(hash, SHA256Hash::hashData(pair));
      next.push_back(std::move(hash));
    }
    // An odd last hash moves up unchanged.
    if (level.size() % 2 == 1) next.push_back(std::move(level.back()));
    level = std::move(next);
  }
  return std::move(level.front());
}

}  // namespace vog
