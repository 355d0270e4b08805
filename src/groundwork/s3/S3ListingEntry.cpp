/*
 * Turns one listing element into an ObjectMetadata in two stages. The first gathers views of the
 * child texts, and the second checks them, parses date and size and builds the path. The views
 * point into the XML document, so it must stay alive until the record has been built from copies.
 */
#include "groundwork/s3/S3ListingEntry.h"

#include <charconv>

#include <fmt/format.h>

#include <pugixml.hpp>

#include "groundwork/shared/ProviderErrorDomains.h"
#include "groundwork/shared/RFC822.h"

namespace vog {

namespace {

Error malformed(std::string_view what) {
  return Error(kS3ServiceErrorDomain, -51003, fmt::format("listing entry {}", what));
}

}  // namespace

Result<ObjectMetadata> S3ListingEntry::objectMetadataWithS3BucketName(std::string_view bucketName,
                                                                      const pugi::xml_node& node) {
  // One pass over the children; the first element of each name counts.
  std::optional<std::string_view> key, modified, sizeText, storageClass, etag;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = child.name();
    // Drops a namespace prefix, so "s3:Key" is matched as "Key".
    if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    std::optional<std::string_view>* slot = name == "Key"            ? &key
                                            : name == "LastModified" ? &modified
                                            : name == "Size"         ? &sizeText
                                            : name == "StorageClass" ? &storageClass
                                            : name == "ETag"         ? &etag
                                                                     : nullptr;
    // An empty element still fills its slot with empty text: after <Size/> a later Size is
    // ignored, and the number check below rejects the entry.
    if (slot != nullptr && !*slot) *slot = std::string_view(child.child_value());
  }
  if (!key) return fail(malformed("has no Key"));
  if (!modified) return fail(malformed(fmt::format("{} has no LastModified", *key)));
  auto lastModified = RFC822::dateFromString(*modified);
  if (!lastModified) return fail(lastModified.error());
  if (!sizeText) return fail(malformed(fmt::format("{} has no Size", *key)));
  std::int64_t size = 0;
  auto [end, ec] = std::from_chars(sizeText->data(), sizeText->data() + sizeText->size(), size);
  // The whole text must be one number in range: "12x" stops before the end, an empty text or an
  // overflow sets ec, and "-5" parses but is caught by the sign check.
  if (ec != std::errc() || end != sizeText->data() + sizeText->size() || size < 0)
    return fail(malformed(fmt::format("{} has an invalid Size '{}'", *key, *sizeText)));

  std::string path;
  // The 2 covers both slashes: bucket "b" and key "a/c" give "/b/a/c", 6 characters.
  path.reserve(bucketName.size() + key->size() + 2);
  path += '/';
  path += bucketName;
  path += '/';
  path += *key;
  // A multipart ETag, or none, says nothing of the bytes: no digest.
  return ObjectMetadata(std::move(path), *lastModified, size,
                        storageClass ? std::string(*storageClass) : std::string("STANDARD"), std::nullopt,
                        etag ? ContentDigest::fromS3ETag(*etag) : std::nullopt);
}

}  // namespace vog
