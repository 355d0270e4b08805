/*
 * Walks the pack once from front to back, noting where each entry starts and how long its data is,
 * then passes the entries in SHA-1 order to a PackWriter, whose index bytes are the result. Any
 * failure on the way ends the walk, so no partial index is returned.
 */
#include "repository/PackIndexGenerator.h"

#include <map>

#include <fmt/format.h>

#include "groundwork/crypto/SHA1Hash.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/DataInputStream.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "repository/PackWriter.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

// The offset is that of the whole entry, framing included; the length is that of its data alone.
struct Located {
  std::uint64_t offset;
  std::uint64_t length;
};

}  // namespace

Result<Bytes> PackIndexGenerator::indexData() const {
  auto index = generate();
  if (!index) {
    // The cause survives only as text: its own domain and code are replaced here.
    return fail(errorDomain(), -1,
                fmt::format("failed to recreate index from pack {}: {}", packId_.description(),
                            index.error().localizedDescription()));
  }
  return index;
}

Result<Bytes> PackIndexGenerator::generate() const {
  auto stream = DataInputStream::overView(packData_, "pack");
  BufferedInputStream is(*stream);
  VOG_TRY(signature, IntegerIO::readUInt32(is));
  if (signature != PackWriter::kPackSignature) return fail(errorDomain(), -1, "PACK header doesn't say 'PACK'");
  VOG_TRY(version, IntegerIO::readUInt32(is));
  if (version != PackWriter::kPackVersion) {
    return fail(errorDomain(), -1, fmt::format("unknown pack version {}", version));
  }
  VOG_TRY(count, IntegerIO::readUInt64(is));
  // The header reads above took 16 bytes, so size is at least that by now.
  const std::uint64_t size = packData_.size();
  // Every entry takes at least its framing, so a larger count cannot be real.
  if (count > (size - PackWriter::kPackHeaderLength) / PackWriter::kEntryFraming) {
    return fail(errorDomain(), -1, fmt::format("object count {} does not fit in a pack of {} bytes", count, size));
  }
  // Keyed by raw SHA-1 so iteration is ascending; the first of two equal
  // objects is kept. Each offset is where the entry really starts.
  std::map<std::array<std::uint8_t, 20>, Located> objects;
  // Bytes after the last counted entry are not read.
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t offset = is.bytesReceived();
    VOG_TRY(mimeType, StringIO::read(is));
    VOG_TRY(downloadName, StringIO::read(is));
    (void)mimeType;
    (void)downloadName;
    VOG_TRY(length, IntegerIO::readUInt64(is));
    // Subtracting keeps a huge length from wrapping: with 900 of 1000 bytes read, a length of 101
    // is refused.
    if (length > size - is.bytesReceived()) {
      return fail(errorDomain(), -1,
                  fmt::format("entry {} at offset {} claims {} bytes, more than the pack holds", i, offset, length));
    }
    // Hashing also consumes the data, which leaves the stream at the next entry.
    VOG_TRY(sha1, SHA1Hash::hashStreamWithLength(is, length));
    VOG_TRY(raw, PackWriter::rawSHA1(sha1, errorDomain()));
    objects.try_emplace(raw, Located{offset, length});
  }
  PackWriter::FanOutCounts counts{};
  // Counted from the map, not the pack's count, so three entries of which two are equal add up to
  // 2.
  for (const auto& [sha1, located] : objects) ++counts[sha1[0]];
  PackWriter writer(counts, objects.size(), false, 0);
  for (const auto& [sha1, located] : objects) writer.addIndexEntry(sha1, located.offset, located.length);
  VOG_TRYV(writer.finish(false));
  return std::move(writer.index());
}

}  // namespace vog
