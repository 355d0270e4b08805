// DozePath builds two S3 paths of the storage layout from an S3 bucket name
// directly, without a storage layer. Stateless; callable from any thread.
#pragma once
#include <string>
#include <string_view>

namespace vog {

class DozePath {
 public:
  // "/<bucket>/<computer UUID>/objects/<SHA-1>".
  static std::string s3PathForS3BucketName(std::string_view s3BucketName, std::string_view computerUUID,
                                           std::string_view sha1);
  // "/<bucket>/<computer UUID>/bucketdata" with the relative path appended as
  // a further path component.
  static std::string s3PathForBucketDataRelativePath(std::string_view relativePath, std::string_view s3BucketName,
                                                     std::string_view computerUUID);
};

}  // namespace vog
