// S3PackOutputStream writes objects into new packs of one pack set during
// compaction: objects gather in a builder (storage type 1, not saved to the
// local pack cache) that is stored as a pack once it passes 5,000,000 bytes,
// and each SHA-1 is written once. It remembers the packs it stored. Belongs
// to one compaction run on one thread; the storage layer must outlive it.
#pragma once
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_set>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"
#include "repository/Doze.h"
#include "repository/PackBuilder.h"
#include "repository/PackId.h"

namespace vog {

class S3PackOutputStream {
 public:
  S3PackOutputStream(Doze& doze, std::string packSetName);
  S3PackOutputStream(const S3PackOutputStream&) = delete;
  S3PackOutputStream& operator=(const S3PackOutputStream&) = delete;

  // Adds the stored bytes of one object; a SHA-1 written before is ignored.
  [[nodiscard]] Result<void> writeData(std::span<const std::uint8_t> data, const std::string& sha1);
  // Stores the builder as a pack when it holds anything new.
  [[nodiscard]] Result<void> commitMutablePack();
  const std::set<PackId>& writtenPackIds() const { return writtenPackIds_; }

 private:
  Doze& doze_;
  std::string packSetName_;
  std::unique_ptr<PackBuilder> packBuilder_;
  std::unordered_set<std::string> addedSHA1s_;
  std::set<PackId> writtenPackIds_;
};

}  // namespace vog
