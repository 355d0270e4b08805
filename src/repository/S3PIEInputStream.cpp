/*
 * Walks the given packs in their set's order and yields their objects one by one, each with its
 * index entry and its bytes. nextPackIndexEntry opens a pack only when the one before is used up,
 * and openPack keeps that whole pack in memory while its entries are read. The SHA-1 of an entry
 * is computed from the bytes read, not taken from the pack. An empty result marks the end.
 */
#include "repository/S3PIEInputStream.h"

#include <fmt/format.h>

#include "groundwork/crypto/SHA1Hash.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/DataInputStream.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/shared/Log.h"
#include "repository/BlobKey.h"
#include "repository/PackWriter.h"
#include "groundwork/shared/Try.h"

namespace vog {

S3PIEInputStream::S3PIEInputStream(Doze& doze, const std::set<PackId>& packIds)
    : doze_(doze), packIds_(packIds.begin(), packIds.end()) {}

S3PIEInputStream::~S3PIEInputStream() = default;

Result<void> S3PIEInputStream::openPack(const PackId& packId) {
  // The readers go first: bis_ reads from dis_, which is a view over packData_, replaced below.
  bis_.reset();
  dis_.reset();
  objectCount_ = objectIndex_ = 0;
  currentPackId_ = packId;
  VOG_TRY(data, doze_.packDataForPackId(packId, StorageType::S3));
  packData_ = std::move(data);
  dis_ = DataInputStream::overView(packData_, packId.description());
  bis_ = std::make_unique<BufferedInputStream>(*dis_);
  VOG_TRY(signature, IntegerIO::readUInt32(*bis_));
  if (signature != PackWriter::kPackSignature) return fail(packErrorDomain(), -1, "invalid pack signature");
  VOG_TRY(version, IntegerIO::readUInt32(*bis_));
  if (version != PackWriter::kPackVersion) return fail(packErrorDomain(), -1, "invalid pack version");
  // Old packs carry a 32-bit count; newer ones a 64-bit count whose high
  // word is zero.
  VOG_TRY(count, IntegerIO::readUInt32(*bis_));
  objectCount_ = count;
  // With 5 objects, an old pack reads 5 here; a newer one reads 0, then 5.
  if (count == 0) {
    VOG_TRY(low, IntegerIO::readUInt32(*bis_));
    objectCount_ = low;
  }
  if (objectCount_ == 0) LogWarn("unexpected object count of 0 for {}", packId.description());
  return {};
}

Result<std::optional<S3PIEInputStream::Item>> S3PIEInputStream::nextPackIndexEntry() {
  // A loop, so that packs without objects are passed over. The index moves on before the open, so
  // a call after a failed open goes on with the next pack.
  while (!bis_ || objectIndex_ >= objectCount_) {
    if (packIdsIndex_ >= packIds_.size()) {
      bis_.reset();
      dis_.reset();
      packData_ = Bytes();
      return std::optional<Item>();
    }
    VOG_TRYV(openPack(packIds_[packIdsIndex_++]));
  }
  const PackId& packId = *currentPackId_;
  // Taken before the header, so the offset points at the entry's start, while length counts its
  // data alone.
  const std::uint64_t offset = bis_->bytesReceived();
  auto header = [&]() -> Result<std::uint64_t> {
    VOG_TRY(mimeType, StringIO::read(*bis_));
    VOG_TRY(downloadName, StringIO::read(*bis_));
    (void)mimeType;
    (void)downloadName;
    return IntegerIO::readUInt64(*bis_);
  }();
  if (!header) {
    LogError("error reading entry from pack {} at offset {}: {}", packId.description(), offset,
             header.error().localizedDescription());
    return std::unexpected(header.error());
  }
  const std::uint64_t length = *header;
  // With 40 bytes left, a claimed length of 41 is refused before anything is read for it.
  const std::uint64_t remaining = packData_.size() - bis_->bytesReceived();
  if (length > remaining) {
    return fail(packErrorDomain(), -1,
                fmt::format("entry at offset {} of {} claims {} bytes, more than the {} left", offset,
                            packId.description(), length, remaining));
  }
  VOG_TRY(data, bis_->readExactly(length));
  VOG_TRY(sha1, SHA1Hash::hashData(data));
  ++objectIndex_;
  return std::optional<Item>(Item{PackIndexEntry(packId, offset, length, std::move(sha1)), std::move(data)});
}

}  // namespace vog
