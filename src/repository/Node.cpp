#include "repository/Node.h"

#include <stdexcept>

#include <fmt/format.h>

#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "repository/BlobKeyIO.h"
#include "repository/Try.h"

namespace vog {

namespace {

// A key that a record lists must name something; an absent one means the
// record is damaged.
Result<BlobKey> requireKey(std::optional<BlobKey> key, std::string_view what) {
  if (!key) return fail(BlobKey::errorDomain(), -1, fmt::format("missing sha1 for {} BlobKey", what));
  return std::move(*key);
}

}  // namespace

Result<Node> Node::createWithInputStream(BufferedInputStream& is, std::int32_t treeVersion) {
  Node n;
  n.treeVersion_ = treeVersion;
  VOG_TRY(isTree, BooleanIO::read(is));
  n.isTree_ = isTree;
  if (treeVersion >= 18) {
    VOG_TRY(missing, BooleanIO::read(is));
    n.treeContainsMissingItems_ = missing;
  }
  bool dataCompressed = false, xattrsCompressed = false, aclCompressed = false;
  if (treeVersion >= 12) {
    VOG_TRY(dc, BooleanIO::read(is));
    VOG_TRY(xc, BooleanIO::read(is));
    VOG_TRY(ac, BooleanIO::read(is));
    dataCompressed = dc;
    xattrsCompressed = xc;
    aclCompressed = ac;
  }
  VOG_TRY(count, IntegerIO::readInt32(is));
  // The count is not trusted for allocation: keys are appended as they are
  // actually read, so a damaged count ends at the end of the record.
  for (std::int32_t i = 0; i < count; ++i) {
    VOG_TRY(key, BlobKeyIO::read(is, treeVersion, dataCompressed));
    VOG_TRY(required, requireKey(std::move(key), "data"));
    n.dataBlobKeys_.push_back(std::move(required));
  }
  if (n.isTree_ && n.dataBlobKeys_.empty()) {
    return fail("TreeErrorDomain", -1, "subtree node has no tree BlobKey");
  }
  VOG_TRY(size, IntegerIO::readUInt64(is));
  n.uncompressedDataSize_ = size;
  if (treeVersion <= 17) {
    for (int i = 0; i < 2; ++i) {
      VOG_TRY(unused, BlobKeyIO::read(is, treeVersion, false));
      (void)unused;
    }
  }
  VOG_TRY(xattrsKey, BlobKeyIO::read(is, treeVersion, xattrsCompressed));
  n.xattrsBlobKey_ = std::move(xattrsKey);
  VOG_TRY(xattrsSize, IntegerIO::readUInt64(is));
  n.xattrsSize_ = xattrsSize;
  VOG_TRY(aclKey, BlobKeyIO::read(is, treeVersion, aclCompressed));
  n.aclBlobKey_ = std::move(aclKey);
  VOG_TRY(uid, IntegerIO::readInt32(is));
  VOG_TRY(gid, IntegerIO::readInt32(is));
  VOG_TRY(mode, IntegerIO::readInt32(is));
  VOG_TRY(mtimeSec, IntegerIO::readInt64(is));
  VOG_TRY(mtimeNsec, IntegerIO::readInt64(is));
  VOG_TRY(flags, IntegerIO::readInt64(is));
  VOG_TRY(finderFlags, IntegerIO::readInt32(is));
  VOG_TRY(extendedFinderFlags, IntegerIO::readInt32(is));
  VOG_TRY(fileType, StringIO::read(is));
  VOG_TRY(fileCreator, StringIO::read(is));
  VOG_TRY(hidden, BooleanIO::read(is));
  VOG_TRY(dev, IntegerIO::readInt32(is));
  VOG_TRY(ino, IntegerIO::readInt32(is));
  VOG_TRY(nlink, IntegerIO::readUInt32(is));
  VOG_TRY(rdev, IntegerIO::readInt32(is));
  VOG_TRY(ctimeSec, IntegerIO::readInt64(is));
  VOG_TRY(ctimeNsec, IntegerIO::readInt64(is));
  VOG_TRY(createSec, IntegerIO::readInt64(is));
  VOG_TRY(createNsec, IntegerIO::readInt64(is));
  VOG_TRY(blocks, IntegerIO::readInt64(is));
  VOG_TRY(blksize, IntegerIO::readUInt32(is));
  n.uid_ = uid;
  n.gid_ = gid;
  n.mode_ = mode;
  n.mtime_sec_ = mtimeSec;
  n.mtime_nsec_ = mtimeNsec;
  n.flags_ = flags;
  n.finderFlags_ = finderFlags;
  n.extendedFinderFlags_ = extendedFinderFlags;
  n.finderFileType_ = std::move(fileType);
  n.finderFileCreator_ = std::move(fileCreator);
  n.isFileExtensionHidden_ = hidden;
  n.st_dev_ = dev;
  n.st_ino_ = ino;
  n.st_nlink_ = nlink;
  n.st_rdev_ = rdev;
  n.ctime_sec_ = ctimeSec;
  n.ctime_nsec_ = ctimeNsec;
  n.createTime_sec_ = createSec;
  n.createTime_nsec_ = createNsec;
  n.st_blocks_ = blocks;
  n.st_blksize_ = blksize;
  return n;
}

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

const BlobKey& Node::treeBlobKey() const {
  if (!isTree_ || dataBlobKeys_.empty()) throw std::logic_error("must be a Tree");
  return dataBlobKeys_.front();
}

bool Node::dataMatchesStat(const struct stat& st) const {
  return mtime_sec_ == static_cast<std::int64_t>(st.st_mtim.tv_sec) &&
         mtime_nsec_ == static_cast<std::int64_t>(st.st_mtim.tv_nsec) &&
         uncompressedDataSize_ == static_cast<std::uint64_t>(st.st_size);
}

bool Node::ctimeMatchesStat(const struct stat& st) const {
  return ctime_sec_ == static_cast<std::int64_t>(st.st_ctim.tv_sec) &&
         ctime_nsec_ == static_cast<std::int64_t>(st.st_ctim.tv_nsec);
}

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

std::size_t Node::hash() const {
  // The key list's hash is its count, as for the platform's arrays.
  return static_cast<std::size_t>(treeVersion_) + dataBlobKeys_.size();
}

}  // namespace vog
