/*
 * Holds one listed object's record and moves it to and from its binary form. The format carries no
 * field tags, so reader and writer must handle the same fields in the same order, and a change to
 * one needs the same change in the other.
 */
#include "groundwork/remote/ObjectMetadata.h"

#include <ctime>

#include <fmt/format.h>

#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/DateIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"

namespace vog {

ObjectMetadata::ObjectMetadata(std::string path, Date lastModified, std::int64_t size, std::string storageClass,
                               std::optional<std::string> itemId, std::optional<ContentDigest> listedDigest)
    : path_(std::move(path)),
      lastModified_(lastModified),
      size_(size),
      storageClass_(std::move(storageClass)),
      itemId_(std::move(itemId)),
      listedDigest_(std::move(listedDigest)) {}

Result<ObjectMetadata> ObjectMetadata::createFromBufferedInputStream(BufferedInputStream& is) {
  auto path = StringIO::read(is);
  if (!path) return fail(path.error());
  auto lastModified = DateIO::read(is);
  if (!lastModified) return fail(lastModified.error());
  auto size = IntegerIO::readInt64(is);
  if (!size) return fail(size.error());
  auto storageClass = StringIO::read(is);
  if (!storageClass) return fail(storageClass.error());
  auto itemId = StringIO::read(is);
  if (!itemId) return fail(itemId.error());
  // An absent path, date or storage class becomes an empty or default value, while an absent item
  // identifier stays absent. The listed digest is left at none, so a record that had one does not
  // equal its reread copy.
  return ObjectMetadata(path->value_or(""), lastModified->value_or(Date()), *size, storageClass->value_or(""),
                        std::move(*itemId));
}

Result<void> ObjectMetadata::writeToBufferedOutputStream(BufferedOutputStream& os) const {
  // One buffer, one write: a record is written whole or the stream has failed.
  Bytes record;
  // Only a size hint to avoid regrowth; the item identifier is not counted, and the buffer grows
  // if needed.
  record.reserve(path_.size() + storageClass_.size() + 48);
  StringIO::write(std::string_view(path_), record);
  DateIO::write(lastModified_, record);
  IntegerIO::writeInt64(size_, record);
  StringIO::write(std::string_view(storageClass_), record);
  StringIO::write(itemId_ ? std::optional<std::string_view>(*itemId_) : std::nullopt, record);
  return os.writeFully(record);
}

std::string ObjectMetadata::description() const {
  std::time_t seconds = static_cast<std::time_t>(lastModified_.millisSince1970() / 1000);
  std::tm local{};
  // Fills the caller's own struct, where localtime would share a static one between threads.
  localtime_r(&seconds, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("<S3ObjectMetadata: {:>18}; mod {}; {:>12} bytes; {}", storageClass_, when, size_, path_);
}

}  // namespace vog
