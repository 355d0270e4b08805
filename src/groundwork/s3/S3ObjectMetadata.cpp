/*
 * Builds an object record either from a listing element or from a buffered stream, and writes it
 * back to such a stream. The binary form has no field names or tags, so reader and writer must
 * agree on the order: path, date, size, storage class, item ID. Listing input is checked strictly,
 * while the stream reader replaces absent values with defaults.
 */
#include "groundwork/s3/S3ObjectMetadata.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include <pugixml.hpp>

#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/DateIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/shared/ProviderErrorDomains.h"
#include "groundwork/shared/RFC822.h"

namespace vog {

namespace {

// Gives the entry faults found here one domain and code; an unreadable date keeps the error of the
// date parser instead.
Error malformed(std::string_view what) {
  return Error(kS3ServiceErrorDomain, -51003, fmt::format("listing entry {}", what));
}

}  // namespace

S3ObjectMetadata::S3ObjectMetadata(std::string path, Date lastModified, std::int64_t size, std::string storageClass,
                                   std::optional<std::string> itemId)
    : path_(std::move(path)),
      lastModified_(lastModified),
      size_(size),
      storageClass_(std::move(storageClass)),
      itemId_(std::move(itemId)) {}

Result<S3ObjectMetadata> S3ObjectMetadata::createWithS3BucketName(std::string_view bucketName,
                                                                  const pugi::xml_node& node) {
  // One pass over the children; the first element of each name counts.
  std::optional<std::string_view> key, modified, sizeText, storageClass;
  // Collects views into the XML document without copying; nothing is judged until the pass is
  // over, so the children may come in any order.
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = child.name();
    if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    std::optional<std::string_view>* slot = name == "Key"            ? &key
                                            : name == "LastModified" ? &modified
                                            : name == "Size"         ? &sizeText
                                            : name == "StorageClass" ? &storageClass
                                                                     : nullptr;
    // A slot that is already filled is left alone, even when its text is empty, so a repeated
    // element cannot override the first.
    if (slot != nullptr && !*slot) *slot = std::string_view(child.child_value());
  }
  if (!key) return fail(malformed("has no Key"));
  if (!modified) return fail(malformed(fmt::format("{} has no LastModified", *key)));
  auto lastModified = RFC822::dateFromString(*modified);
  if (!lastModified) return fail(lastModified.error());
  if (!sizeText) return fail(malformed(fmt::format("{} has no Size", *key)));
  std::int64_t size = 0;
  auto [end, ec] = std::from_chars(sizeText->data(), sizeText->data() + sizeText->size(), size);
  // Three checks are needed: ec catches text that is no number or exceeds 64 bits, the end pointer
  // catches trailing characters as in "10 KB", and the sign check catches "-1", which from_chars
  // accepts.
  if (ec != std::errc() || end != sizeText->data() + sizeText->size() || size < 0)
    return fail(malformed(fmt::format("{} has an invalid Size '{}'", *key, *sizeText)));

  std::string path;
  path.reserve(bucketName.size() + key->size() + 2);
  path += '/';
  path += bucketName;
  path += '/';
  path += *key;
  // No item ID is passed, since none is read from the entry; a missing StorageClass counts as
  // "STANDARD".
  return S3ObjectMetadata(std::move(path), *lastModified, size,
                          storageClass ? std::string(*storageClass) : std::string("STANDARD"));
}

// Reads the fields in exactly the order writeToBufferedOutputStream puts them. The first failure
// returns at once and leaves the stream partway through the record, so the caller cannot go on to
// a next record from there.
Result<S3ObjectMetadata> S3ObjectMetadata::createFromBufferedInputStream(BufferedInputStream& is) {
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
  // An absent path or storage class becomes "" and an absent date becomes Date(), but an absent
  // item ID stays absent, so it remains distinct from an empty one.
  return S3ObjectMetadata(path->value_or(""), lastModified->value_or(Date()), *size, storageClass->value_or(""),
                          std::move(*itemId));
}

Result<void> S3ObjectMetadata::writeToBufferedOutputStream(BufferedOutputStream& os) const {
  // One buffer, one write: a record is written whole or the stream has failed.
  Bytes record;
  // Only a capacity estimate: the item ID is not counted, and a long one simply makes the buffer
  // grow.
  record.reserve(path_.size() + storageClass_.size() + 48);
  StringIO::write(std::string_view(path_), record);
  DateIO::write(lastModified_, record);
  IntegerIO::writeInt64(size_, record);
  StringIO::write(std::string_view(storageClass_), record);
  // The item ID is written even when there is none, as an absent string, because the reader
  // expects five fields in every record.
  StringIO::write(itemId_ ? std::optional<std::string_view>(*itemId_) : std::nullopt, record);
  return os.writeFully(record);
}

std::string S3ObjectMetadata::description() const {
  // Whole seconds only: 1999 ms becomes 1.
  std::time_t seconds = static_cast<std::time_t>(lastModified_.millisSince1970() / 1000);
  std::tm local{};
  // Fills the caller's own struct, unlike localtime, whose shared buffer other threads could
  // overwrite. The text is in the machine's time zone, so it suits logs rather than comparison.
  localtime_r(&seconds, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  // The widths right-align storage class and size to form columns; longer values are not cut.
  return fmt::format("<S3ObjectMetadata: {:>18}; mod {}; {:>12} bytes; {}", storageClass_, when, size_, path_);
}

}  // namespace vog
