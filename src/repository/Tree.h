// Tree is the record of one backed-up directory: its own metadata, its named
// children (each a Node) and the children recorded apart as missing. Stored
// as "TreeV%03d" plus a body; every version above 9 but 13 reads, version 18
// is always written. Children and missing children are written sorted by
// name, so one tree always gives one stored object. Immutable value type
// (MutableTree changes it); copies may cross threads freely.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"
#include "repository/BlobKey.h"
#include "repository/Node.h"
#include "repository/NodeList.h"

namespace vog {

class BufferedInputStream;

class Tree {
 public:
  static constexpr std::string_view errorDomain() { return "TreeErrorDomain"; }
  static constexpr std::int32_t kCurrentTreeVersion = 18;
  using NodeMap = NodeList;

  // An empty tree: no children, every field 0 or absent.
  Tree() = default;

  // Reads header and body of a plaintext tree record. No partial tree is
  // ever returned.
  [[nodiscard]] static Result<Tree> createWithBufferedInputStream(BufferedInputStream& is);
  // The same over bytes in memory; trailing bytes are ignored.
  [[nodiscard]] static Result<Tree> createWithData(const Bytes& data);

  // The record in the current version.
  Bytes toData() const;

  const NodeMap& nodes() const { return nodes_; }
  std::vector<std::string> childNodeNames() const;
  const Node* childNodeWithName(std::string_view name) const;
  bool containsNodeNamed(std::string_view name) const { return nodes_.contains(name); }

  const NodeMap& missingNodes() const { return missingNodes_; }
  std::vector<std::string> missingChildNodeNames() const;
  const Node* missingChildNodeWithName(std::string_view name) const;
  void removeMissingChildNodeWithName(std::string_view name);

  // A missing child here, or a subtree child flagged as having some below.
  bool containsMissingItems() const;
  // xattrsSize plus every child's uncompressedDataSize (missing ones excluded).
  std::uint64_t aggregateUncompressedDataSize() const;
  bool ctimeMatchesStat(const struct stat& st) const;

  std::int32_t treeVersion() const { return treeVersion_; }
  bool xattrsAreCompressed() const { return xattrsAreCompressed_; }
  const std::optional<BlobKey>& xattrsBlobKey() const { return xattrsBlobKey_; }
  std::uint64_t xattrsSize() const { return xattrsSize_; }
  bool aclIsCompressed() const { return aclIsCompressed_; }
  const std::optional<BlobKey>& aclBlobKey() const { return aclBlobKey_; }
  std::int32_t uid() const { return uid_; }
  std::int32_t gid() const { return gid_; }
  std::int32_t mode() const { return mode_; }
  std::int64_t mtime_sec() const { return mtime_sec_; }
  std::int64_t mtime_nsec() const { return mtime_nsec_; }
  std::int64_t flags() const { return flags_; }
  std::int32_t finderFlags() const { return finderFlags_; }
  std::int32_t extendedFinderFlags() const { return extendedFinderFlags_; }
  std::int32_t st_dev() const { return st_dev_; }
  std::int32_t st_ino() const { return st_ino_; }
  std::uint32_t st_nlink() const { return st_nlink_; }
  std::int32_t st_rdev() const { return st_rdev_; }
  std::int64_t ctime_sec() const { return ctime_sec_; }
  std::int64_t ctime_nsec() const { return ctime_nsec_; }
  std::int64_t createTime_sec() const { return createTime_sec_; }
  std::int64_t createTime_nsec() const { return createTime_nsec_; }
  std::int64_t st_blocks() const { return st_blocks_; }
  std::uint32_t st_blksize() const { return st_blksize_; }

  bool operator==(const Tree& other) const = default;
  std::size_t hash() const { return static_cast<std::size_t>(treeVersion_) + nodes_.size(); }

 protected:
  std::int32_t treeVersion_ = 0;
  bool xattrsAreCompressed_ = false;
  std::optional<BlobKey> xattrsBlobKey_;
  std::uint64_t xattrsSize_ = 0;
  bool aclIsCompressed_ = false;
  std::optional<BlobKey> aclBlobKey_;
  std::int32_t uid_ = 0;
  std::int32_t gid_ = 0;
  std::int32_t mode_ = 0;
  std::int64_t mtime_sec_ = 0;
  std::int64_t mtime_nsec_ = 0;
  std::int64_t flags_ = 0;
  std::int32_t finderFlags_ = 0;
  std::int32_t extendedFinderFlags_ = 0;
  std::int32_t st_dev_ = 0;
  std::int32_t st_ino_ = 0;
  std::uint32_t st_nlink_ = 0;
  std::int32_t st_rdev_ = 0;
  std::int64_t ctime_sec_ = 0;
  std::int64_t ctime_nsec_ = 0;
  std::int64_t createTime_sec_ = 0;
  std::int64_t createTime_nsec_ = 0;
  std::int64_t st_blocks_ = 0;
  std::uint32_t st_blksize_ = 0;
  NodeMap missingNodes_;
  NodeMap nodes_;
};

}  // namespace vog
