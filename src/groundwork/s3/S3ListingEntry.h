// One "Contents" element of an S3 listing answer, read into the
// provider-neutral record every listing produces.
#pragma once
#include <string_view>

#include "groundwork/remote/ObjectMetadata.h"
#include "groundwork/shared/Error.h"

namespace pugi {
class xml_node;
}  // namespace pugi

namespace vog {

class S3ListingEntry {
 public:
  // Path "/bucket/key"; its ETag as the listed digest where it is the MD5
  // of a single part (ContentDigest::fromS3ETag). A missing Key, LastModified or Size, a date the
  // listing parser cannot read or a Size that is not a decimal number fails
  // with -51003.
  [[nodiscard]] static Result<ObjectMetadata> objectMetadataWithS3BucketName(std::string_view bucketName,
                                                                            const pugi::xml_node& contentsNode);
};

}  // namespace vog
