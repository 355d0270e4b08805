// MutableNode is how the backup engine makes new nodes: a file node from an
// lstat record, a file node from explicit values, or a subtree node. It adds
// initializers only (no state), so it may be stored wherever a Node is.
// Every node made here has treeVersion 18. Same thread-safety as Node.
#pragma once
#include "repository/Node.h"

namespace vog {

class MutableNode : public Node {
 public:
  // A file node from the file's lstat record and what that record lacks.
  // st_dev and st_rdev are recorded as 0; Linux has no st_flags, so flags is 0.
  MutableNode(std::vector<BlobKey> dataBlobKeys, std::uint64_t uncompressedDataSize,
              std::optional<BlobKey> xattrsBlobKey, std::uint64_t xattrsSize, std::optional<BlobKey> aclBlobKey,
              const struct stat& st, std::int32_t finderFlags, std::int32_t extendedFinderFlags,
              std::optional<std::string> finderFileType, std::optional<std::string> finderFileCreator,
              std::int64_t createTime_sec, std::int64_t createTime_nsec, bool isFileExtensionHidden);

  // A file node from explicit values.
  MutableNode(std::vector<BlobKey> dataBlobKeys, std::uint64_t uncompressedDataSize,
              std::optional<BlobKey> xattrsBlobKey, std::uint64_t xattrsSize, std::optional<BlobKey> aclBlobKey,
              std::int32_t uid, std::int32_t gid, std::int32_t mode, std::int64_t mtime_sec, std::int64_t mtime_nsec,
              std::int64_t flags, std::int32_t st_dev, std::int32_t st_ino, std::uint32_t st_nlink,
              std::int32_t st_rdev, std::int64_t ctime_sec, std::int64_t ctime_nsec, std::int64_t st_blocks,
              std::uint32_t st_blksize, std::int32_t finderFlags, std::int32_t extendedFinderFlags,
              std::optional<std::string> finderFileType, std::optional<std::string> finderFileCreator,
              std::int64_t createTime_sec, std::int64_t createTime_nsec, bool isFileExtensionHidden);

  // A subtree node: the one key of the child tree; every metadata field 0.
  MutableNode(const BlobKey& treeBlobKey, bool treeContainsMissingItems, std::uint64_t uncompressedDataSize);
};

}  // namespace vog
