// The record of one stored object as a listing reports it: path, last
// modification, size, storage class and, for providers that name items by
// identifier, the item identifier. Every provider's listing produces these,
// and the cached object list stores them in the binary form written here.
// An immutable value; copy and share it freely between threads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pugi {
class xml_node;
}  // namespace pugi

#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class BufferedInputStream;
class BufferedOutputStream;

class S3ObjectMetadata {
 public:
  S3ObjectMetadata(std::string path, Date lastModified, std::int64_t size, std::string storageClass,
                   std::optional<std::string> itemId = std::nullopt);

  // From one "Contents" element of an S3 listing answer: path "/bucket/key".
  // A missing Key, LastModified or Size, a date the listing parser cannot read
  // or a Size that is not a decimal number fails with -51003.
  [[nodiscard]] static Result<S3ObjectMetadata> createWithS3BucketName(std::string_view bucketName,
                                                                       const pugi::xml_node& contentsNode);

  // The binary form: String path, Date lastModified, Int64 size, String
  // storageClass, String itemId (absent when none).
  [[nodiscard]] static Result<S3ObjectMetadata> createFromBufferedInputStream(BufferedInputStream& is);
  [[nodiscard]] Result<void> writeToBufferedOutputStream(BufferedOutputStream& os) const;

  const std::string& path() const { return path_; }
  Date lastModified() const { return lastModified_; }
  std::int64_t size() const { return size_; }
  const std::string& storageClass() const { return storageClass_; }
  const std::optional<std::string>& itemId() const { return itemId_; }

  // "<S3ObjectMetadata: %18s; mod {}; %12ld bytes; {}" (local time).
  std::string description() const;

  bool operator==(const S3ObjectMetadata&) const = default;

 private:
  std::string path_;
  Date lastModified_;
  std::int64_t size_ = 0;
  std::string storageClass_;
  std::optional<std::string> itemId_;
};

}  // namespace vog
