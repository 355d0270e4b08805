/*
 * Formats slash-separated S3 paths purely from its arguments, checking none of the parts.
 */
#include "repository/DozePath.h"

#include <fmt/format.h>

namespace vog {

std::string DozePath::s3PathForS3BucketName(std::string_view s3BucketName, std::string_view computerUUID,
                                            std::string_view sha1) {
  return fmt::format("/{}/{}/objects/{}", s3BucketName, computerUUID, sha1);
}

std::string DozePath::s3PathForBucketDataRelativePath(std::string_view relativePath, std::string_view s3BucketName,
                                                      std::string_view computerUUID) {
  std::string path = fmt::format("/{}/{}/bucketdata", s3BucketName, computerUUID);
  while (relativePath.starts_with('/')) relativePath.remove_prefix(1);
  // Leading slashes are gone by now, so for bucket b and computer u, "//x/y" gives
  // "/b/u/bucketdata/x/y", and "" or "/" gives "/b/u/bucketdata" without a trailing slash.
  if (!relativePath.empty()) path += "/" + std::string(relativePath);
  return path;
}

}  // namespace vog
