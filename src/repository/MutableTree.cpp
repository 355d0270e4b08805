/*
 * Prepares a tree for editing by setting the fields inherited from Tree, either by copying a tree
 * or from supplied metadata and children. The lstat constructor delegates to the explicit one.
 * Present and missing children are held in two separate collections, and each editing method
 * touches just one of them.
 */
#include "repository/MutableTree.h"

namespace vog {

// The base copy brings along the source's version and missing children, so both are overwritten
// after it.
MutableTree::MutableTree(const Tree& tree) : Tree(tree) {
  treeVersion_ = kCurrentTreeVersion;
  missingNodes_.clear();
}

// The argument order differs from MutableNode's explicit constructor: here the Finder flags come
// before st_dev and the creation time before st_blocks. The inode is cut to its low 32 bits, as
// for nodes.
MutableTree::MutableTree(bool xattrsAreCompressed, std::optional<BlobKey> xattrsBlobKey, std::uint64_t xattrsSize,
                         bool aclIsCompressed, std::optional<BlobKey> aclBlobKey, const struct stat& st,
                         const FileAttributes& fileAttributes, const NodeMap& nodes)
    : MutableTree(xattrsAreCompressed, std::move(xattrsBlobKey), xattrsSize, aclIsCompressed, std::move(aclBlobKey),
                  static_cast<std::int32_t>(st.st_uid), static_cast<std::int32_t>(st.st_gid),
                  static_cast<std::int32_t>(st.st_mode), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, 0,
                  fileAttributes.finderFlags(), fileAttributes.extendedFinderFlags(), 0,
                  static_cast<std::int32_t>(st.st_ino & 0xFFFFFFFFu), static_cast<std::uint32_t>(st.st_nlink), 0,
                  st.st_ctim.tv_sec, st.st_ctim.tv_nsec, fileAttributes.createTime_sec(),
                  fileAttributes.createTime_nsec(), static_cast<std::int64_t>(st.st_blocks),
                  static_cast<std::uint32_t>(st.st_blksize), nodes) {}

// The children are assigned from a const reference, so the caller's map is left as it was. Missing
// children are not taken here; they are added through setMissingChildNode.
MutableTree::MutableTree(bool xattrsAreCompressed, std::optional<BlobKey> xattrsBlobKey, std::uint64_t xattrsSize,
                         bool aclIsCompressed, std::optional<BlobKey> aclBlobKey, std::int32_t uid, std::int32_t gid,
                         std::int32_t mode, std::int64_t mtime_sec, std::int64_t mtime_nsec, std::int64_t flags,
                         std::int32_t finderFlags, std::int32_t extendedFinderFlags, std::int32_t st_dev,
                         std::int32_t st_ino, std::uint32_t st_nlink, std::int32_t st_rdev, std::int64_t ctime_sec,
                         std::int64_t ctime_nsec, std::int64_t createTime_sec, std::int64_t createTime_nsec,
                         std::int64_t st_blocks, std::uint32_t st_blksize, const NodeMap& nodes) {
  treeVersion_ = kCurrentTreeVersion;
  xattrsAreCompressed_ = xattrsAreCompressed;
  xattrsBlobKey_ = std::move(xattrsBlobKey);
  xattrsSize_ = xattrsSize;
  aclIsCompressed_ = aclIsCompressed;
  aclBlobKey_ = std::move(aclBlobKey);
  uid_ = uid;
  gid_ = gid;
  mode_ = mode;
  mtime_sec_ = mtime_sec;
  mtime_nsec_ = mtime_nsec;
  flags_ = flags;
  finderFlags_ = finderFlags;
  extendedFinderFlags_ = extendedFinderFlags;
  st_dev_ = st_dev;
  st_ino_ = st_ino;
  st_nlink_ = st_nlink;
  st_rdev_ = st_rdev;
  ctime_sec_ = ctime_sec;
  ctime_nsec_ = ctime_nsec;
  createTime_sec_ = createTime_sec;
  createTime_nsec_ = createTime_nsec;
  st_blocks_ = st_blocks;
  st_blksize_ = st_blksize;
  nodes_ = nodes;
}

// Removing a name that is not there is not reported. A missing child recorded under the same name
// stays in missingNodes_.
void MutableTree::removeChildNodeForName(std::string_view name) {
  nodes_.erase(name);
}

}  // namespace vog
