/*
 * Reads object places straight from the raw index bytes. Both the full listing and the single
 * lookup take their count from checkedCount() first, which proves the data long enough for that
 * many entries; entryAt() checks nothing itself and relies on it.
 */
#include "repository/PackIndex.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "groundwork/io/IntegerIO.h"
#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"

namespace vog {

Result<std::uint64_t> PackIndex::checkedCount() const {
  const std::uint64_t length = indexData_.size();
  // At least 1072 bytes are required, so a header alone is refused even when its count is 0.
  if (length < kHeaderLength + kEntryLength) {
    return fail(errorDomain(), -1, fmt::format("pack index data length {} is smaller than size of pack_index", length));
  }
  // The last fan-out word, at byte 1028, covers every first byte, so it is the total.
  const std::uint64_t n = IntegerIO::getUInt32(indexData_.data() + kHeaderLength - 4);
  // 64-bit arithmetic: n is at most 2^32 - 1, so this cannot wrap.
  if (length < kHeaderLength + kEntryLength * n) {
    return fail(errorDomain(), -1,
                fmt::format("pack index data length {} is smaller than size of pack_index + index_objects", length));
  }
  return n;
}

PackIndexEntry PackIndex::entryAt(std::uint64_t i) const {
  const std::uint8_t* p = indexData_.data() + kHeaderLength + kEntryLength * i;
  return PackIndexEntry(packId_, IntegerIO::getUInt64(p), IntegerIO::getUInt64(p + 8),
                        StringExtra::hexStringWithData(std::span<const std::uint8_t>(p + 16, 20)));
}

Result<std::vector<PackIndexEntry>> PackIndex::packIndexEntries() const {
  VOG_TRY(n, checkedCount());
  std::vector<PackIndexEntry> entries;
  entries.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) entries.push_back(entryAt(i));
  return entries;
}

std::optional<PackIndexEntry> PackIndex::entryForSHA1(std::string_view sha1) const {
  auto n = checkedCount();
  if (!n) return std::nullopt;
  auto raw = StringExtra::hexStringToData(sha1);
  if (!raw || raw->size() != 20) return std::nullopt;
  // The fan-out narrows the search to the objects sharing the first byte;
  // words are clamped to the count so a damaged fan-out cannot read outside.
  const std::uint8_t first = (*raw)[0];
  const std::uint8_t* fan = indexData_.data() + 8;
  // Word b counts the objects whose first byte is at most b: those starting with 5 run from word 4
  // up to, but not including, word 5.
  std::uint64_t lo = first == 0 ? 0 : std::min<std::uint64_t>(IntegerIO::getUInt32(fan + 4 * (first - 1)), *n);
  std::uint64_t hi = std::min<std::uint64_t>(IntegerIO::getUInt32(fan + 4 * first), *n);
  // A damaged fan-out that puts lo at or above hi skips the loop, and the object counts as absent.
  while (lo < hi) {
    std::uint64_t mid = lo + (hi - lo) / 2;
    const std::uint8_t* p = indexData_.data() + kHeaderLength + kEntryLength * mid + 16;
    int c = std::memcmp(p, raw->data(), 20);
    if (c == 0) return entryAt(mid);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

}  // namespace vog
