// MutableTree is how the backup engine builds a Tree: from a directory's
// lstat record and its FileAttributes, from explicit values, or as a copy of a stored tree; then it adds, replaces and
// removes children. Every tree made here has version 18. One thread at a
// time; once built it is used as a plain Tree value.
#pragma once
#include <string>

#include "groundwork/shared/FileAttributes.h"
#include "repository/Tree.h"

namespace vog {

class MutableTree : public Tree {
 public:
  // Every field and child of `tree`, no missing children, version 18.
  // (Copying a MutableTree as a MutableTree copies everything.)
  explicit MutableTree(const Tree& tree);

  // From a directory's lstat record and its attributes (Finder flags and
  // creation time). Linux has no st_flags: flags is 0. st_dev and st_rdev
  // are recorded as 0.
  MutableTree(bool xattrsAreCompressed, std::optional<BlobKey> xattrsBlobKey, std::uint64_t xattrsSize,
              bool aclIsCompressed, std::optional<BlobKey> aclBlobKey, const struct stat& st,
              const FileAttributes& fileAttributes, const NodeMap& nodes);

  // From explicit values.
  MutableTree(bool xattrsAreCompressed, std::optional<BlobKey> xattrsBlobKey, std::uint64_t xattrsSize,
              bool aclIsCompressed, std::optional<BlobKey> aclBlobKey, std::int32_t uid, std::int32_t gid,
              std::int32_t mode, std::int64_t mtime_sec, std::int64_t mtime_nsec, std::int64_t flags,
              std::int32_t finderFlags, std::int32_t extendedFinderFlags, std::int32_t st_dev, std::int32_t st_ino,
              std::uint32_t st_nlink, std::int32_t st_rdev, std::int64_t ctime_sec, std::int64_t ctime_nsec,
              std::int64_t createTime_sec, std::int64_t createTime_nsec, std::int64_t st_blocks,
              std::uint32_t st_blksize, const NodeMap& nodes);

  void setChildNode(const Node& node, const std::string& name) { nodes_.insert_or_assign(name, node); }
  void removeChildNodeForName(std::string_view name);
  void setMissingChildNode(const Node& node, const std::string& name) { missingNodes_.insert_or_assign(name, node); }
};

}  // namespace vog
