/*
 * Builds a pack and its index side by side in two memory buffers. The constructor writes the
 * headers and the fan-out, addObject appends to both buffers, and finish adds SHA-1 trailers. The
 * counts go in before the objects, so callers must know them in advance; nothing here checks that
 * they match what is added.
 */
#include "repository/PackWriter.h"

#include <fmt/format.h>

#include "groundwork/crypto/Digest.h"
#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/shared/StringExtra.h"
#include "repository/PackIndex.h"
#include "groundwork/shared/Try.h"

namespace vog {

PackWriter::PackWriter(const FanOutCounts& counts, std::uint64_t objectCount, bool withPack,
                       std::uint64_t packSizeHint)
    : withPack_(withPack) {
  index_.reserve(PackIndex::kHeaderLength + PackIndex::kEntryLength * objectCount + 20);
  IntegerIO::writeUInt32(PackIndex::kMagic, index_);
  IntegerIO::writeUInt32(PackIndex::kVersion, index_);
  std::uint32_t total = 0;
  // Running totals, not the counts themselves: counts 2, 0, 3 are written as 2, 2, 5.
  for (std::uint32_t c : counts) {
    total += c;
    IntegerIO::writeUInt32(total, index_);
  }
  if (withPack_) {
    pack_.reserve(packSizeHint);
    IntegerIO::writeUInt32(kPackSignature, pack_);
    IntegerIO::writeUInt32(kPackVersion, pack_);
    IntegerIO::writeUInt64(objectCount, pack_);
  }
}

void PackWriter::addIndexEntry(const std::array<std::uint8_t, 20>& sha1, std::uint64_t offset, std::uint64_t length) {
  IntegerIO::writeUInt64(offset, index_);
  IntegerIO::writeUInt64(length, index_);
  index_.insert(index_.end(), sha1.begin(), sha1.end());
  IntegerIO::writeUInt32(0, index_);
}

void PackWriter::addObject(const std::array<std::uint8_t, 20>& sha1, std::span<const std::uint8_t> data) {
  // Must run before the pack grows, since the pack's current size is the object's offset. The
  // first object lands at 16; if it has 100 bytes, the next lands at 16 + 10 + 100 = 126.
  addIndexEntry(sha1, pack_.size(), data.size());
  BooleanIO::write(false, pack_);  // MIME type: absent String
  BooleanIO::write(false, pack_);  // download name: absent String
  IntegerIO::writeUInt64(data.size(), pack_);
  pack_.insert(pack_.end(), data.begin(), data.end());
}

Result<void> PackWriter::finish(bool indexTrailer) {
  if (indexTrailer) {
    // The digest covers everything written so far, so finish is called once, after the last
    // object.
    VOG_TRY(digest, Digest::digest(Digest::Algorithm::SHA1, index_, "PackBuilderErrorDomain"));
    index_.insert(index_.end(), digest.begin(), digest.end());
  }
  if (withPack_) {
    VOG_TRY(digest, Digest::digest(Digest::Algorithm::SHA1, pack_, "PackBuilderErrorDomain"));
    pack_.insert(pack_.end(), digest.begin(), digest.end());
  }
  return {};
}

Result<std::array<std::uint8_t, 20>> PackWriter::rawSHA1(std::string_view sha1, std::string_view domain) {
  auto data = StringExtra::hexStringToData(sha1);
  if (!data || data->size() != 20 || sha1.size() != 40) {
    return fail(domain, -1, fmt::format("invalid sha1 '{}'", sha1));
  }
  std::array<std::uint8_t, 20> raw{};
  std::copy(data->begin(), data->end(), raw.begin());
  return raw;
}

}  // namespace vog
