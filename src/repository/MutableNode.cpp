/*
 * Fills the protected fields a Node carries, which is the only way new nodes get their values
 * without being parsed from a record. The stat constructor delegates to the explicit one, so both
 * kinds of file node are populated in a single body. The subtree constructor sets just a few
 * fields and leaves the others to the default initializers in Node. Keys are not checked here:
 * data keys with mixed compressed flags are accepted and make Node::writeToData throw later.
 */
#include "repository/MutableNode.h"

namespace vog {

// The arguments are positional and mostly integers that convert silently, so a swapped pair would
// still compile. The inode keeps only its low 32 bits to fit the field: 0x100000005 is recorded as
// 5. The data size is the caller's value, not st.st_size.
MutableNode::MutableNode(std::vector<BlobKey> dataBlobKeys, std::uint64_t uncompressedDataSize,
                         std::optional<BlobKey> xattrsBlobKey, std::uint64_t xattrsSize,
                         std::optional<BlobKey> aclBlobKey, const struct stat& st, std::int32_t finderFlags,
                         std::int32_t extendedFinderFlags, std::optional<std::string> finderFileType,
                         std::optional<std::string> finderFileCreator, std::int64_t createTime_sec,
                         std::int64_t createTime_nsec, bool isFileExtensionHidden)
    : MutableNode(std::move(dataBlobKeys), uncompressedDataSize, std::move(xattrsBlobKey), xattrsSize,
                  std::move(aclBlobKey), static_cast<std::int32_t>(st.st_uid), static_cast<std::int32_t>(st.st_gid),
                  static_cast<std::int32_t>(st.st_mode), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                  0,  // Linux stat records carry no file flags.
                  0, static_cast<std::int32_t>(st.st_ino & 0xFFFFFFFFu), static_cast<std::uint32_t>(st.st_nlink), 0,
                  st.st_ctim.tv_sec, st.st_ctim.tv_nsec, static_cast<std::int64_t>(st.st_blocks),
                  static_cast<std::uint32_t>(st.st_blksize), finderFlags, extendedFinderFlags,
                  std::move(finderFileType), std::move(finderFileCreator), createTime_sec, createTime_nsec,
                  isFileExtensionHidden) {}

// treeContainsMissingItems_ is not a parameter and keeps its default of false, since it describes
// subtrees.
MutableNode::MutableNode(std::vector<BlobKey> dataBlobKeys, std::uint64_t uncompressedDataSize,
                         std::optional<BlobKey> xattrsBlobKey, std::uint64_t xattrsSize,
                         std::optional<BlobKey> aclBlobKey, std::int32_t uid, std::int32_t gid, std::int32_t mode,
                         std::int64_t mtime_sec, std::int64_t mtime_nsec, std::int64_t flags, std::int32_t st_dev,
                         std::int32_t st_ino, std::uint32_t st_nlink, std::int32_t st_rdev, std::int64_t ctime_sec,
                         std::int64_t ctime_nsec, std::int64_t st_blocks, std::uint32_t st_blksize,
                         std::int32_t finderFlags, std::int32_t extendedFinderFlags,
                         std::optional<std::string> finderFileType, std::optional<std::string> finderFileCreator,
                         std::int64_t createTime_sec, std::int64_t createTime_nsec, bool isFileExtensionHidden) {
  treeVersion_ = kCurrentTreeVersion;
  isTree_ = false;
  dataBlobKeys_ = std::move(dataBlobKeys);
  uncompressedDataSize_ = uncompressedDataSize;
  xattrsBlobKey_ = std::move(xattrsBlobKey);
  xattrsSize_ = xattrsSize;
  aclBlobKey_ = std::move(aclBlobKey);
  uid_ = uid;
  gid_ = gid;
  mode_ = mode;
  mtime_sec_ = mtime_sec;
  mtime_nsec_ = mtime_nsec;
  flags_ = flags;
  st_dev_ = st_dev;
  st_ino_ = st_ino;
  st_nlink_ = st_nlink;
  st_rdev_ = st_rdev;
  ctime_sec_ = ctime_sec;
  ctime_nsec_ = ctime_nsec;
  st_blocks_ = st_blocks;
  st_blksize_ = st_blksize;
  finderFlags_ = finderFlags;
  extendedFinderFlags_ = extendedFinderFlags;
  finderFileType_ = std::move(finderFileType);
  finderFileCreator_ = std::move(finderFileCreator);
  createTime_sec_ = createTime_sec;
  createTime_nsec_ = createTime_nsec;
  isFileExtensionHidden_ = isFileExtensionHidden;
}

MutableNode::MutableNode(const BlobKey& treeBlobKey, bool treeContainsMissingItems,
                         std::uint64_t uncompressedDataSize) {
  treeVersion_ = kCurrentTreeVersion;
  isTree_ = true;
  treeContainsMissingItems_ = treeContainsMissingItems;
  uncompressedDataSize_ = uncompressedDataSize;
  // Exactly one key together with isTree_ is what treeBlobKey() and the subtree check in
  // Node::read rely on.
  dataBlobKeys_.push_back(treeBlobKey);
}

}  // namespace vog
