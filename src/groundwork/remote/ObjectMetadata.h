// The record of one stored object as a listing reports it: path, last
// modification, size, storage class and, for providers that name items by
// identifier, the item identifier; and the digest of the stored bytes the
// listing showed (an S3 ETag, a drive's MD5), where it showed one. Every
// provider's listing produces these, and the cached object list stores them
// in the binary form written here, which has no place for the digest.
// An immutable value; copy and share it freely between threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "groundwork/remote/ContentDigest.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class BufferedInputStream;
class BufferedOutputStream;

class ObjectMetadata {
 public:
  ObjectMetadata(std::string path, Date lastModified, std::int64_t size, std::string storageClass,
                 std::optional<std::string> itemId = std::nullopt,
                 std::optional<ContentDigest> listedDigest = std::nullopt);

  // The binary form: String path, Date lastModified, Int64 size, String
  // storageClass, String itemId (absent when none). The listed digest is
  // not part of it.
  [[nodiscard]] static Result<ObjectMetadata> createFromBufferedInputStream(BufferedInputStream& is);
  [[nodiscard]] Result<void> writeToBufferedOutputStream(BufferedOutputStream& os) const;

  const std::string& path() const { return path_; }
  Date lastModified() const { return lastModified_; }
  std::int64_t size() const { return size_; }
  const std::string& storageClass() const { return storageClass_; }
  const std::optional<std::string>& itemId() const { return itemId_; }
  // What the listing said the stored bytes hash to; none where it said
  // nothing of them (a multipart ETag, a provider whose listing carries no
  // digest).
  const std::optional<ContentDigest>& listedDigest() const { return listedDigest_; }

  // "<S3ObjectMetadata: {:>18}; mod {}; {:>12} bytes; {}" (local time): the
  // text logs have always shown, whatever the provider.
  std::string description() const;

  bool operator==(const ObjectMetadata&) const = default;

 private:
  std::string path_;
  Date lastModified_;
  std::int64_t size_ = 0;
  std::string storageClass_;
  std::optional<std::string> itemId_;
  std::optional<ContentDigest> listedDigest_;
};

}  // namespace vog
