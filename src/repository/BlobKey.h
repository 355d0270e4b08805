// BlobKey is the address of one stored object (commit, tree, data chunk or
// metadata blob): the SHA-1 of its stored bytes, where it lives (storage type)
// and how to turn it back into plaintext. An immutable value type: copies may
// be shared between threads freely.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"
#include "repository/StorageType.h"

namespace vog {

class BlobKey {
 public:
  static constexpr std::string_view errorDomain() { return "BlobKeyErrorDomain"; }
  using SHA1Bytes = std::array<std::uint8_t, 20>;

  // From SHA-1 text (40 hex digits, either case); the archive fields are
  // absent/0. Fails with the hex conversion's error or -1 "invalid sha1 ...".
  [[nodiscard]] static Result<BlobKey> createWithSHA1(std::string_view sha1, StorageType storageType,
                                                      bool stretchEncryptionKey, bool compressed);
  // Every field given (the form the binary key reader uses).
  [[nodiscard]] static Result<BlobKey> createWithStorageType(StorageType storageType,
                                                             std::optional<std::string> archiveId,
                                                             std::uint64_t archiveSize,
                                                             std::optional<Date> archiveUploadedDate,
                                                             std::string_view sha1, bool stretchEncryptionKey,
                                                             bool compressed);
  // A Glacier vault archive: storage type 2, not stretched.
  [[nodiscard]] static Result<BlobKey> createWithSHA1(std::string_view sha1, std::optional<std::string> archiveId,
                                                      std::uint64_t archiveSize,
                                                      std::optional<Date> archiveUploadedDate, bool compressed);
  // The 20 bytes are copied; cannot fail.
  BlobKey(StorageType storageType, std::optional<std::string> archiveId, std::uint64_t archiveSize,
          std::optional<Date> archiveUploadedDate, const SHA1Bytes& sha1Bytes, bool stretchEncryptionKey,
          bool compressed);
  // Every field of `other` but the storage type.
  BlobKey(const BlobKey& other, StorageType storageType);
  BlobKey(const BlobKey&) = default;
  BlobKey& operator=(const BlobKey&) = default;

  // 40 lower-case hex digits, made from the bytes on every call.
  std::string sha1() const;
  const SHA1Bytes& sha1Bytes() const { return sha1Bytes_; }
  StorageType storageType() const { return storageType_; }
  bool stretchEncryptionKey() const { return stretchEncryptionKey_; }
  bool compressed() const { return compressed_; }
  const std::optional<std::string>& archiveId() const { return archiveId_; }
  std::uint64_t archiveSize() const { return archiveSize_; }
  const std::optional<Date>& archiveUploadedDate() const { return archiveUploadedDate_; }

  // The same stored object: SHA-1 bytes and stretched flag.
  bool isEqualToBlobKey(const BlobKey& other) const {
    return sha1Bytes_ == other.sha1Bytes_ && stretchEncryptionKey_ == other.stretchEncryptionKey_;
  }
  // All seven fields.
  bool operator==(const BlobKey& other) const = default;
  // The first SHA-1 byte; consistent with both equalities.
  std::size_t hash() const { return sha1Bytes_[0]; }

  std::string description() const;

 private:
  SHA1Bytes sha1Bytes_{};
  StorageType storageType_ = StorageType::S3;
  bool stretchEncryptionKey_ = false;
  std::optional<std::string> archiveId_;
  std::uint64_t archiveSize_ = 0;
  std::optional<Date> archiveUploadedDate_;
  bool compressed_ = false;
};

}  // namespace vog

template <>
struct std::hash<vog::BlobKey> {
  std::size_t operator()(const vog::BlobKey& k) const noexcept { return k.hash(); }
};
