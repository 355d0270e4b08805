/*
 * Converts nodes to and from their binary record and compares them with each other and with stat
 * records. Fields have no tags and are known by position alone, so read and writeToData must keep
 * the same order. Reading adapts to the tree version it is given, while writing has one layout,
 * the current one. A read failure is kept by the RecordReader, which lets long runs of fields be
 * read before a single check.
 */
#include "repository/Node.h"

#include <optional>
#include <stdexcept>


#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/RecordReader.h"
#include "groundwork/io/StringIO.h"
#include "repository/BlobKeyIO.h"

namespace vog {

Result<Node> Node::createWithInputStream(BufferedInputStream& is, std::int32_t treeVersion) {
  RecordReader reader(is);
  auto node = read(reader, treeVersion);
  if (!node) return std::unexpected(reader.error());
  return std::move(*node);
}

// The node keeps the version it was read with. As operator== compares versions, a node read from a
// version 12 tree differs from a version 18 node with otherwise equal fields.
std::optional<Node> Node::read(RecordReader& in, std::int32_t treeVersion) {
  Node n;
  n.treeVersion_ = treeVersion;
  n.isTree_ = in.boolean();
  // Older layouts have no such byte; reading one would shift every later field.
  if (treeVersion >= 18) n.treeContainsMissingItems_ = in.boolean();
  bool dataCompressed = false, xattrsCompressed = false, aclCompressed = false;
  // One flag covers all data keys and stands ahead of them, which is why writeToData insists on a
  // uniform value. Before version 12 there are no flags and the keys are read as not compressed.
  if (treeVersion >= 12) {
    dataCompressed = in.boolean();
    xattrsCompressed = in.boolean();
    aclCompressed = in.boolean();
  }
  // A zero or negative count reads no keys. That is valid for a file node, but a subtree node is
  // then refused below.
  const std::int32_t count = in.i32();
  // The count is not trusted for allocation: keys are appended as they are
  // actually read, so a damaged count ends at the end of the record.
  for (std::int32_t i = 0; i < count && !in.failed(); ++i) {
    auto key = BlobKeyIO::read(in, treeVersion, dataCompressed);
    if (in.failed()) break;
    // A key that a record lists must name something; an absent one means
    // the record is damaged.
    if (!key) {
      in.setError(Error(BlobKey::errorDomain(), -1, "missing sha1 for data BlobKey"));
      break;
    }
    n.dataBlobKeys_.push_back(std::move(*key));
  }
  // Checked before the subtree test, so that a failed read is not taken for a subtree without a
  // key.
  if (in.failed()) return std::nullopt;
  if (n.isTree_ && n.dataBlobKeys_.empty()) {
    in.setError(Error("TreeErrorDomain", -1, "subtree node has no tree BlobKey"));
    return std::nullopt;
  }
  n.uncompressedDataSize_ = in.u64();
  // Layouts up to 17 hold two more keys at this point. They are read and dropped to keep the
  // stream aligned; otherwise the xattrs key would be read from their bytes.
  if (treeVersion <= 17) {
    for (int i = 0; i < 2; ++i) (void)BlobKeyIO::read(in, treeVersion, false);
  }
  // Unlike a data key, this key and the ACL key may be absent, which leaves the optional empty.
  n.xattrsBlobKey_ = BlobKeyIO::read(in, treeVersion, xattrsCompressed);
  n.xattrsSize_ = in.u64();
  n.aclBlobKey_ = BlobKeyIO::read(in, treeVersion, aclCompressed);
  n.uid_ = in.i32();
  n.gid_ = in.i32();
  n.mode_ = in.i32();
  n.mtime_sec_ = in.i64();
  n.mtime_nsec_ = in.i64();
  n.flags_ = in.i64();
  n.finderFlags_ = in.i32();
  n.extendedFinderFlags_ = in.i32();
  n.finderFileType_ = in.string();
  n.finderFileCreator_ = in.string();
  n.isFileExtensionHidden_ = in.boolean();
  n.st_dev_ = in.i32();
  n.st_ino_ = in.i32();
  n.st_nlink_ = in.u32();
  n.st_rdev_ = in.i32();
  n.ctime_sec_ = in.i64();
  n.ctime_nsec_ = in.i64();
  n.createTime_sec_ = in.i64();
  n.createTime_nsec_ = in.i64();
  n.st_blocks_ = in.i64();
  n.st_blksize_ = in.u32();
  // Covers every field since the key list; a partly filled node is never returned.
  if (in.failed()) return std::nullopt;
  return n;
}

// The version is not part of the output, so the enclosing tree must state 18 even when this node
// was read from an older one. The flag check runs before the first append, so a throw leaves data
// unchanged.
void Node::writeToData(Bytes& data) const {
  bool dataCompressed = !dataBlobKeys_.empty() && dataBlobKeys_.front().compressed();
  for (const BlobKey& k : dataBlobKeys_) {
    if (k.compressed() != dataCompressed) {
      throw std::logic_error("all dataBlobKeys must have same compressed flag value");
    }
  }
  BooleanIO::write(isTree_, data);
  BooleanIO::write(treeContainsMissingItems_, data);
  BooleanIO::write(dataCompressed, data);
  BooleanIO::write(xattrsBlobKey_ && xattrsBlobKey_->compressed(), data);
  BooleanIO::write(aclBlobKey_ && aclBlobKey_->compressed(), data);
  IntegerIO::writeInt32(static_cast<std::int32_t>(dataBlobKeys_.size()), data);
  for (const BlobKey& k : dataBlobKeys_) BlobKeyIO::write(&k, data);
  IntegerIO::writeUInt64(uncompressedDataSize_, data);
  // A null pointer stands for an absent key.
  BlobKeyIO::write(xattrsBlobKey_ ? &*xattrsBlobKey_ : nullptr, data);
  IntegerIO::writeUInt64(xattrsSize_, data);
  BlobKeyIO::write(aclBlobKey_ ? &*aclBlobKey_ : nullptr, data);
  IntegerIO::writeInt32(uid_, data);
  IntegerIO::writeInt32(gid_, data);
  IntegerIO::writeInt32(mode_, data);
  IntegerIO::writeInt64(mtime_sec_, data);
  IntegerIO::writeInt64(mtime_nsec_, data);
  IntegerIO::writeInt64(flags_, data);
  IntegerIO::writeInt32(finderFlags_, data);
  IntegerIO::writeInt32(extendedFinderFlags_, data);
  StringIO::write(finderFileType_, data);
  StringIO::write(finderFileCreator_, data);
  BooleanIO::write(isFileExtensionHidden_, data);
  IntegerIO::writeInt32(st_dev_, data);
  IntegerIO::writeInt32(st_ino_, data);
  IntegerIO::writeUInt32(st_nlink_, data);
  IntegerIO::writeInt32(st_rdev_, data);
  IntegerIO::writeInt64(ctime_sec_, data);
  IntegerIO::writeInt64(ctime_nsec_, data);
  IntegerIO::writeInt64(createTime_sec_, data);
  IntegerIO::writeInt64(createTime_nsec_, data);
  IntegerIO::writeInt64(st_blocks_, data);
  IntegerIO::writeUInt32(st_blksize_, data);
}

// The returned reference points into this node and must not outlive it.
const BlobKey& Node::treeBlobKey() const {
  if (!isTree_ || dataBlobKeys_.empty()) throw std::logic_error("must be a Tree");
  return dataBlobKeys_.front();
}

// Nanoseconds tell apart edits within one second: 100 s 5 ns does not match 100 s 9 ns, even at
// equal size.
bool Node::dataMatchesStat(const struct stat& st) const {
  return mtime_sec_ == static_cast<std::int64_t>(st.st_mtim.tv_sec) &&
         mtime_nsec_ == static_cast<std::int64_t>(st.st_mtim.tv_nsec) &&
         uncompressedDataSize_ == static_cast<std::uint64_t>(st.st_size);
}

// The status-change time also moves on metadata changes such as chmod, which leave the
// modification time and size alone.
bool Node::ctimeMatchesStat(const struct stat& st) const {
  return ctime_sec_ == static_cast<std::int64_t>(st.st_ctim.tv_sec) &&
         ctime_nsec_ == static_cast<std::int64_t>(st.st_ctim.tv_nsec);
}

// NodeList's comparison goes through this operator, so the fields left out here do not make two
// child lists differ either.
bool Node::operator==(const Node& o) const {
  return treeVersion_ == o.treeVersion_ && isTree_ == o.isTree_ && uncompressedDataSize_ == o.uncompressedDataSize_ &&
         dataBlobKeys_ == o.dataBlobKeys_ && xattrsBlobKey_ == o.xattrsBlobKey_ && xattrsSize_ == o.xattrsSize_ &&
         aclBlobKey_ == o.aclBlobKey_ && uid_ == o.uid_ && gid_ == o.gid_ && mode_ == o.mode_ &&
         mtime_sec_ == o.mtime_sec_ && mtime_nsec_ == o.mtime_nsec_ && flags_ == o.flags_ &&
         finderFlags_ == o.finderFlags_ && extendedFinderFlags_ == o.extendedFinderFlags_ &&
         finderFileType_ == o.finderFileType_ && finderFileCreator_ == o.finderFileCreator_ && st_dev_ == o.st_dev_ &&
         st_ino_ == o.st_ino_ && st_nlink_ == o.st_nlink_ && st_rdev_ == o.st_rdev_ && ctime_sec_ == o.ctime_sec_ &&
         ctime_nsec_ == o.ctime_nsec_ && createTime_sec_ == o.createTime_sec_ &&
         createTime_nsec_ == o.createTime_nsec_ && st_blocks_ == o.st_blocks_ && st_blksize_ == o.st_blksize_;
}

// Both inputs are compared by operator==, so equal nodes hash alike. Collisions are common:
// version 18 with 3 keys gives 21, as does version 17 with 4.
std::size_t Node::hash() const {
  // The key list's hash is its count, as for the platform's arrays.
  return static_cast<std::size_t>(treeVersion_) + dataBlobKeys_.size();
}

}  // namespace vog
