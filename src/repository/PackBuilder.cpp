#include "repository/PackBuilder.h"

#include <algorithm>

#include <fmt/format.h>

#include "groundwork/crypto/SHA1Hash.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/DataInputStream.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/shared/Log.h"
#include "repository/BlobKey.h"
#include "repository/PackIndex.h"
#include "repository/PackIndexGenerator.h"
#include "repository/PackWriter.h"
#include "groundwork/shared/Try.h"

namespace vog {

PackBuilder::PackBuilder(Doze& doze, StorageType storageType, std::string packSetName, bool savePacksToCache)
    : doze_(doze), storageType_(storageType), packSetName_(std::move(packSetName)), savePacksToCache_(savePacksToCache) {}

PackBuilder::PackBuilder(Doze& doze, StorageType storageType, std::string packSetName, const PackId& sourcePackId,
                         bool savePacksToCache)
    : PackBuilder(doze, storageType, std::move(packSetName), savePacksToCache) {
  sourcePackId_ = sourcePackId;
  if (storageType_ != StorageType::S3) {
    LogDebug("not loading source pack entries because source pack is not S3 storage class");
    sourcePackId_.reset();
    return;
  }
  auto seeded = addSourcePackEntries();
  if (!seeded) {
    LogWarn("failed to add source pack entries from {}: {}", sourcePackId.description(),
            seeded.error().localizedDescription());
    sourcePackId_.reset();
    datasBySHA1_.clear();
    size_ = 0;
    modified_ = false;
  }
}

void PackBuilder::addData(Bytes data, const std::string& sha1) {
  if (datasBySHA1_.contains(sha1)) return;
  size_ += data.size();
  datasBySHA1_.emplace(sha1, std::move(data));
  modified_ = true;
}

std::optional<std::uint64_t> PackBuilder::containsObjectForSHA1(std::string_view sha1) const {
  auto it = datasBySHA1_.find(std::string(sha1));
  if (it == datasBySHA1_.end()) return std::nullopt;
  return it->second.size();
}

Result<Bytes> PackBuilder::dataForSHA1(std::string_view sha1) const {
  auto it = datasBySHA1_.find(std::string(sha1));
  if (it == datasBySHA1_.end()) {
    return fail(errorDomain(), -2, fmt::format("object not found for {} in pack builder", sha1));
  }
  return it->second;
}

std::vector<std::string> PackBuilder::sha1s() const {
  std::vector<std::string> out;
  out.reserve(datasBySHA1_.size());
  for (const auto& [sha1, data] : datasBySHA1_) out.push_back(sha1);
  return out;
}

Result<PackBuilder::Written> PackBuilder::writeIndexAndPack() const {
  struct Item {
    std::array<std::uint8_t, 20> raw;
    const Bytes* data;
  };
  std::vector<Item> items;
  items.reserve(datasBySHA1_.size());
  PackWriter::FanOutCounts counts{};
  std::uint64_t packSize = PackWriter::kPackHeaderLength + 20;
  for (const auto& [sha1, data] : datasBySHA1_) {
    VOG_TRY(raw, PackWriter::rawSHA1(sha1, errorDomain()));
    ++counts[raw[0]];
    packSize += PackWriter::kEntryFraming + data.size();
    items.push_back(Item{raw, &data});
  }
  // Ascending raw bytes is ascending order of the lower-case hex texts.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.raw < b.raw; });
  PackWriter writer(counts, items.size(), true, packSize);
  for (const Item& item : items) writer.addObject(item.raw, *item.data);
  VOG_TRYV(writer.finish(true));
  VOG_TRY(packSHA1, SHA1Hash::hashData(writer.pack()));
  return Written{std::move(writer.pack()), std::move(writer.index()), std::move(packSHA1)};
}

Result<PackId> PackBuilder::commit() {
  VOG_TRY(written, writeIndexAndPack());
  PackId packId(packSetName_, written.packSHA1);
  VOG_TRYV(doze_.putPackData(written.pack, packId, storageType_, savePacksToCache_));
  VOG_TRYV(doze_.putIndexData(written.index, packId));
  if (sourcePackId_ && *sourcePackId_ != packId) {
    LogDebug("deleting replaced sourcePackId {}", sourcePackId_->description());
    // The index first: a job ended between the two leaves a pack without an
    // index (made again from its bytes, naming objects the new pack holds
    // too), never an index that names a pack that is gone.
    VOG_TRYV(doze_.deleteIndex(*sourcePackId_));
    VOG_TRYV(doze_.deletePack(*sourcePackId_, storageType_));
  }
  const std::size_t n = datasBySHA1_.size();
  LogDebug("wrote {} entr{} to pack {}", n, n == 1 ? "y" : "ies", packId.description());
  return packId;
}

Result<void> PackBuilder::addSourcePackEntries() {
  const PackId source = *sourcePackId_;
  VOG_TRY(packData, doze_.packDataForPackId(source, StorageType::S3));
  auto indexData = doze_.indexDataForPackId(source);
  if (!indexData) {
    if (indexData.error().code() != ErrorCode::NotFound) return std::unexpected(indexData.error());
    if (doze_.packIndexWasListed(source)) {
      // Listed, then gone: the pack was merged into another since, or reads
      // lag. Its index is not made again (it may name a pack that is gone).
      return fail(errorDomain(), ErrorCode::NotFound,
                  fmt::format("the index of pack {} was listed and then not found", source.description()));
    }
    auto rebuilt = PackIndexGenerator(source, packData).indexData();
    if (!rebuilt) {
      // The pack may still hold the only copy of objects that a later
      // repair can recover; deleting it would make that impossible.
      LogWarn("pack {} has no index and none can be rebuilt; leaving it in place: {}", source.description(),
              rebuilt.error().localizedDescription());
      return std::unexpected(rebuilt.error());
    }
    VOG_TRYV(doze_.putIndexData(*rebuilt, source));
    indexData = std::move(rebuilt);
  }
  PackIndex index(source, std::move(*indexData));
  VOG_TRY(entries, index.packIndexEntries());

  const std::uint64_t packLength = packData.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PackIndexEntry& entry = entries[i];
    // An index may list one object many times; reading and hashing it again
    // for each would make seeding cost the entry count times the pack size.
    if (datasBySHA1_.contains(entry.objectSHA1())) continue;
    if (entry.offset() > packLength) {
      return fail(errorDomain(), -1,
                  fmt::format("entry {} offset {} is greater than pack length {}", i, entry.offset(), packLength));
    }
    auto stream = DataInputStream::overView(std::span<const std::uint8_t>(packData).subspan(entry.offset()), "blob");
    BufferedInputStream is(*stream);
    auto mimeType = StringIO::read(is);
    if (!mimeType) {
      LogError("error reading mime type for {} entry {}: {}", source.description(), i,
               mimeType.error().localizedDescription());
      return std::unexpected(mimeType.error());
    }
    auto downloadName = StringIO::read(is);
    if (!downloadName) {
      LogError("error reading download name for {} entry {}: {}", source.description(), i,
               downloadName.error().localizedDescription());
      return std::unexpected(downloadName.error());
    }
    auto length = IntegerIO::readUInt64(is);
    if (!length) {
      LogError("error reading data length for {} entry {}: {}", source.description(), i,
               length.error().localizedDescription());
      return std::unexpected(length.error());
    }
    const std::uint64_t remaining = packLength - entry.offset() - is.bytesReceived();
    Result<Bytes> data =
        *length > remaining
            ? Result<Bytes>(fail(errorDomain(), -1,
                                 fmt::format("data length {} exceeds the {} bytes left in the pack", *length, remaining)))
            : is.readExactly(*length);
    if (!data) {
      LogError("error reading {} bytes for {} entry {}: {}", *length, source.description(), i,
               data.error().localizedDescription());
      return std::unexpected(data.error());
    }
    // The old pack is deleted once the new one is stored, so every object
    // carried over must really be the object its SHA-1 names.
    VOG_TRY(actual, SHA1Hash::hashData(*data));
    if (actual != entry.objectSHA1()) {
      return fail(errorDomain(), -1,
                  fmt::format("object {} in {} entry {} has SHA1 {}", entry.objectSHA1(), source.description(), i,
                              actual));
    }
    addData(std::move(*data), entry.objectSHA1());
  }
  LogDebug("loaded {} entries from source pack {}", entries.size(), source.description());
  return {};
}

}  // namespace vog
