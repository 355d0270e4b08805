/*
 * Makes blob keys from SHA-1 text or raw bytes and renders them as text. The text factories all
 * end in one that decodes the digits and checks their length before the constructor runs, so the
 * fixed 20-byte array is filled completely or no key is made. The constructor takes bytes of that
 * fixed size and has nothing to check. The digits are not kept but made again from the bytes when
 * asked for.
 */
#include "repository/BlobKey.h"

#include <ctime>

#include <fmt/format.h>

#include "groundwork/shared/StringExtra.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UTCCalendar.h"

namespace vog {

namespace {

std::string dateText(const std::optional<Date>& date) {
  return date ? UTCCalendar::descriptionOfDate(*date) : "(null)";
}

// Two checks in order: the hex conversion refuses what it cannot decode with its own error, then
// the length check refuses decoded data of another size. So 38 hex digits, which are 19 bytes,
// fail with -1.
Result<BlobKey::SHA1Bytes> sha1BytesFromText(std::string_view sha1) {
  VOG_TRY(data, StringExtra::hexStringToData(sha1));
  if (data.size() != 20) {
    return fail(BlobKey::errorDomain(), -1, fmt::format("invalid sha1 '{}' for BlobKey (must be 20 bytes)", sha1));
  }
  BlobKey::SHA1Bytes bytes{};
  // The copy has no bound of its own; the size check above keeps it inside the array.
  std::copy(data.begin(), data.end(), bytes.begin());
  return bytes;
}

}  // namespace

Result<BlobKey> BlobKey::createWithSHA1(std::string_view sha1, StorageType storageType, bool stretchEncryptionKey,
                                        bool compressed) {
  return createWithStorageType(storageType, std::nullopt, 0, std::nullopt, sha1, stretchEncryptionKey, compressed);
}

Result<BlobKey> BlobKey::createWithStorageType(StorageType storageType, std::optional<std::string> archiveId,
                                               std::uint64_t archiveSize, std::optional<Date> archiveUploadedDate,
                                               std::string_view sha1, bool stretchEncryptionKey, bool compressed) {
  VOG_TRY(bytes, sha1BytesFromText(sha1));
  return BlobKey(storageType, std::move(archiveId), archiveSize, archiveUploadedDate, bytes, stretchEncryptionKey,
                 compressed);
}

Result<BlobKey> BlobKey::createWithSHA1(std::string_view sha1, std::optional<std::string> archiveId,
                                        std::uint64_t archiveSize, std::optional<Date> archiveUploadedDate,
                                        bool compressed) {
  return createWithStorageType(StorageType::Glacier, std::move(archiveId), archiveSize, archiveUploadedDate, sha1,
                               false, compressed);
}

BlobKey::BlobKey(StorageType storageType, std::optional<std::string> archiveId, std::uint64_t archiveSize,
                 std::optional<Date> archiveUploadedDate, const SHA1Bytes& sha1Bytes, bool stretchEncryptionKey,
                 bool compressed)
    : sha1Bytes_(sha1Bytes),
      storageType_(storageType),
      stretchEncryptionKey_(stretchEncryptionKey),
      archiveId_(std::move(archiveId)),
      archiveSize_(archiveSize),
      archiveUploadedDate_(archiveUploadedDate),
      compressed_(compressed) {}

// The delegated copy constructor has to come first and whole, so the new storage type is assigned
// afterwards in the body.
BlobKey::BlobKey(const BlobKey& other, StorageType storageType) : BlobKey(other) { storageType_ = storageType; }

std::string BlobKey::sha1() const { return StringExtra::hexStringWithData(sha1Bytes_); }

std::string BlobKey::description() const {
  // These two types leave the archive fields out; the text below prints absent archive values as
  // "(null)".
  if (storageType_ == StorageType::S3 || storageType_ == StorageType::S3Glacier) {
    return fmt::format("<BlobKey sha1={},type={},stretchedkey={},compressed={}>", sha1(),
                       storageType_ == StorageType::S3 ? "S3" : "S3Glacier",
                       StringExtra::yesOrNo(stretchEncryptionKey_), StringExtra::yesOrNo(compressed_));
  }
  return fmt::format(
      "<BlobKey sha1={},type=Glacier,archiveId={},archiveSize={},archiveUploadedDate={},stretchedkey={},compressed={}>",
      sha1(), archiveId_.value_or("(null)"), archiveSize_, dateText(archiveUploadedDate_),
      StringExtra::yesOrNo(stretchEncryptionKey_), StringExtra::yesOrNo(compressed_));
}

}  // namespace vog
