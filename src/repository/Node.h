// Node is one named entry of a directory's Tree: a file node (its data chunk
// keys and metadata) or a subtree node (the one key of the child tree).
// Nodes live only inside tree records and are read and written in the layout
// of the containing tree's version. Immutable value type; MutableNode adds
// the initializers the backup engine uses. Copies may cross threads freely.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"
#include "repository/BlobKey.h"

namespace vog {

class BufferedInputStream;
class RecordReader;

class Node {
 public:
  static constexpr std::int32_t kCurrentTreeVersion = 18;

  // Reads one node in the layout of treeVersion; the node or the first
  // field's error.
  [[nodiscard]] static Result<Node> createWithInputStream(BufferedInputStream& is, std::int32_t treeVersion);
  // The same inside a record being read field by field: nullopt after a
  // failure, which the reader keeps.
  static std::optional<Node> read(RecordReader& reader, std::int32_t treeVersion);

  // Appends the node in the current (version-18) layout. All data keys must
  // carry the same compressed flag (a programming error otherwise).
  void writeToData(Bytes& data) const;

  // The child tree's key; a file node is a programming error ("must be a Tree").
  const BlobKey& treeBlobKey() const;

  std::int32_t treeVersion() const { return treeVersion_; }
  bool isTree() const { return isTree_; }
  bool treeContainsMissingItems() const { return treeContainsMissingItems_; }
  std::uint64_t uncompressedDataSize() const { return uncompressedDataSize_; }
  const std::vector<BlobKey>& dataBlobKeys() const { return dataBlobKeys_; }
  const std::optional<BlobKey>& xattrsBlobKey() const { return xattrsBlobKey_; }
  std::uint64_t xattrsSize() const { return xattrsSize_; }
  const std::optional<BlobKey>& aclBlobKey() const { return aclBlobKey_; }
  std::int32_t uid() const { return uid_; }
  std::int32_t gid() const { return gid_; }
  std::int32_t mode() const { return mode_; }
  std::int64_t mtime_sec() const { return mtime_sec_; }
  std::int64_t mtime_nsec() const { return mtime_nsec_; }
  std::int64_t flags() const { return flags_; }
  std::int32_t finderFlags() const { return finderFlags_; }
  std::int32_t extendedFinderFlags() const { return extendedFinderFlags_; }
  const std::optional<std::string>& finderFileType() const { return finderFileType_; }
  const std::optional<std::string>& finderFileCreator() const { return finderFileCreator_; }
  bool isFileExtensionHidden() const { return isFileExtensionHidden_; }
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

  // Same modification time (seconds and nanoseconds) and size.
  bool dataMatchesStat(const struct stat& st) const;
  // Same status-change time.
  bool ctimeMatchesStat(const struct stat& st) const;

  // Every field but treeContainsMissingItems and isFileExtensionHidden.
  bool operator==(const Node& other) const;
  std::size_t hash() const;

 protected:
  Node() = default;

  std::int32_t treeVersion_ = kCurrentTreeVersion;
  bool isTree_ = false;
  bool treeContainsMissingItems_ = false;
  std::uint64_t uncompressedDataSize_ = 0;
  std::vector<BlobKey> dataBlobKeys_;
  std::optional<BlobKey> xattrsBlobKey_;
  std::uint64_t xattrsSize_ = 0;
  std::optional<BlobKey> aclBlobKey_;
  std::int32_t uid_ = 0;
  std::int32_t gid_ = 0;
  std::int32_t mode_ = 0;
  std::int64_t mtime_sec_ = 0;
  std::int64_t mtime_nsec_ = 0;
  std::int64_t flags_ = 0;
  std::int32_t finderFlags_ = 0;
  std::int32_t extendedFinderFlags_ = 0;
  std::optional<std::string> finderFileType_;
  std::optional<std::string> finderFileCreator_;
  bool isFileExtensionHidden_ = false;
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
};

}  // namespace vog
