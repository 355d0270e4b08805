/*
 * Gathers objects in a PackBuilder and turns it into a stored pack whenever it grows past the size
 * limit. writeData calls commitMutablePack itself on overflow, but the caller must call it once
 * more at the end, or the objects still in the builder are never stored.
 */
#include "repository/S3PackOutputStream.h"

#include "groundwork/shared/Log.h"
#include "repository/PackSet.h"
#include "groundwork/shared/Try.h"

namespace vog {

S3PackOutputStream::S3PackOutputStream(Doze& doze, std::string packSetName)
    : doze_(doze),
      packSetName_(std::move(packSetName)),
      packBuilder_(std::make_unique<PackBuilder>(doze_, StorageType::S3, packSetName_, false)) {}

Result<void> S3PackOutputStream::writeData(std::span<const std::uint8_t> data, const std::string& sha1) {
  if (addedSHA1s_.contains(sha1)) return {};
  packBuilder_->addData(Bytes(data.begin(), data.end()), sha1);
  // Checked after the add, so a pack can exceed the limit by up to its last object.
  if (packBuilder_->size() > PackSet::maxPackFileSizeMB() * 1000 * 1000) {
    LogDebug("mutable pack is full for pack set {}", packSetName_);
    VOG_TRYV(commitMutablePack());
  }
  addedSHA1s_.insert(sha1);
  return {};
}

Result<void> S3PackOutputStream::commitMutablePack() {
  if (!packBuilder_->isModified()) return {};
  LogDetail("committing mutable pack ({} entries) for pack set {}", packBuilder_->sha1s().size(), packSetName_);
  VOG_TRY(packId, packBuilder_->commit());
  LogInfo("rewriter: new pack: {}", packId.description());
  writtenPackIds_.insert(packId);
  // A stored builder is replaced at once, so later objects start a new pack.
  packBuilder_ = std::make_unique<PackBuilder>(doze_, StorageType::S3, packSetName_, false);
  return {};
}

}  // namespace vog
