#include "repository/Tree.h"

#include <cstdlib>

#include <fmt/format.h>

#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/DataInputStream.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/ByteText.h"
#include "groundwork/io/StringIO.h"
#include "repository/BlobKeyIO.h"
#include "repository/Try.h"

namespace vog {

namespace {

constexpr std::size_t kHeaderLength = 8;

// The decimal number at the start of text (leading zeros allowed); 0 when
// there is none, as a lenient integer conversion gives.
std::int64_t leadingNumber(std::string_view text) {
  std::int64_t v = 0;
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// Reads count (name, node) pairs into map; the later of two equal names wins.
Result<void> readNamedNodes(BufferedInputStream& is, std::uint32_t count, std::int32_t version, Tree::NodeMap& map) {
  for (std::uint32_t i = 0; i < count; ++i) {
    // Names are file names: bytes, not necessarily UTF-8, stored in the
    // reversible UTF-8 form (older trees may hold the raw bytes).
    VOG_TRY(name, StringIO::readBytes(is));
    if (!name) return fail(Tree::errorDomain(), -1, "missing child node name in Tree");
    VOG_TRY(node, Node::createWithInputStream(is, version));
    map.insert_or_assign(ByteText::decode(*name), std::move(node));
  }
  return {};
}

void writeNamedNodes(const Tree::NodeMap& map, Bytes& data) {
  IntegerIO::writeUInt32(static_cast<std::uint32_t>(map.size()), data);
  for (const auto& [name, node] : map) {
    StringIO::write(ByteText::encode(name), data);
    node.writeToData(data);
  }
}

}  // namespace

Result<Tree> Tree::createWithBufferedInputStream(BufferedInputStream& is) {
  std::uint8_t header[kHeaderLength];
  VOG_TRYV(is.readExactly(kHeaderLength, header));
  std::string headerText(reinterpret_cast<const char*>(header), kHeaderLength);
  if (!headerText.starts_with("TreeV")) {
    return fail(errorDomain(), -3, fmt::format("invalid Tree header: {}", headerText));
  }
  std::int64_t v = leadingNumber(std::string_view(headerText).substr(5));
  if (v == 13) return fail(errorDomain(), -3, "invalid Tree version 13");
  if (v <= 9) return fail(errorDomain(), -3, fmt::format("invalid Tree header: {}", headerText));
  const auto version = static_cast<std::int32_t>(v);

  Tree t;
  t.treeVersion_ = version;
  if (version >= 12) {
    VOG_TRY(xc, BooleanIO::read(is));
    VOG_TRY(ac, BooleanIO::read(is));
    t.xattrsAreCompressed_ = xc;
    t.aclIsCompressed_ = ac;
  }
  VOG_TRY(xattrsKey, BlobKeyIO::read(is, version, t.xattrsAreCompressed_));
  VOG_TRY(xattrsSize, IntegerIO::readUInt64(is));
  VOG_TRY(aclKey, BlobKeyIO::read(is, version, t.aclIsCompressed_));
  t.xattrsBlobKey_ = std::move(xattrsKey);
  t.xattrsSize_ = xattrsSize;
  t.aclBlobKey_ = std::move(aclKey);
  VOG_TRY(uid, IntegerIO::readInt32(is));
  VOG_TRY(gid, IntegerIO::readInt32(is));
  VOG_TRY(mode, IntegerIO::readInt32(is));
  VOG_TRY(mtimeSec, IntegerIO::readInt64(is));
  VOG_TRY(mtimeNsec, IntegerIO::readInt64(is));
  VOG_TRY(flags, IntegerIO::readInt64(is));
  VOG_TRY(finderFlags, IntegerIO::readInt32(is));
  VOG_TRY(extendedFinderFlags, IntegerIO::readInt32(is));
  VOG_TRY(dev, IntegerIO::readInt32(is));
  VOG_TRY(ino, IntegerIO::readInt32(is));
  VOG_TRY(nlink, IntegerIO::readUInt32(is));
  VOG_TRY(rdev, IntegerIO::readInt32(is));
  VOG_TRY(ctimeSec, IntegerIO::readInt64(is));
  VOG_TRY(ctimeNsec, IntegerIO::readInt64(is));
  VOG_TRY(blocks, IntegerIO::readInt64(is));
  VOG_TRY(blksize, IntegerIO::readUInt32(is));
  t.uid_ = uid;
  t.gid_ = gid;
  t.mode_ = mode;
  t.mtime_sec_ = mtimeSec;
  t.mtime_nsec_ = mtimeNsec;
  t.flags_ = flags;
  t.finderFlags_ = finderFlags;
  t.extendedFinderFlags_ = extendedFinderFlags;
  t.st_dev_ = dev;
  t.st_ino_ = ino;
  t.st_nlink_ = nlink;
  t.st_rdev_ = rdev;
  t.ctime_sec_ = ctimeSec;
  t.ctime_nsec_ = ctimeNsec;
  t.st_blocks_ = blocks;
  t.st_blksize_ = blksize;
  if (version >= 11 && version <= 16) {
    VOG_TRY(unused, IntegerIO::readUInt64(is));
    (void)unused;
  }
  if (version >= 15) {
    VOG_TRY(createSec, IntegerIO::readInt64(is));
    VOG_TRY(createNsec, IntegerIO::readInt64(is));
    t.createTime_sec_ = createSec;
    t.createTime_nsec_ = createNsec;
  }
  if (version >= 18) {
    VOG_TRY(missingCount, IntegerIO::readUInt32(is));
    VOG_TRYV(readNamedNodes(is, missingCount, version, t.missingNodes_));
  }
  VOG_TRY(count, IntegerIO::readUInt32(is));
  VOG_TRYV(readNamedNodes(is, count, version, t.nodes_));
  return t;
}

Result<Tree> Tree::createWithData(const Bytes& data) {
  auto stream = DataInputStream::overView(data, "Tree");
  BufferedInputStream is(*stream);
  return createWithBufferedInputStream(is);
}

Bytes Tree::toData() const {
  Bytes data;
  std::string header = fmt::format("TreeV{:03d}", kCurrentTreeVersion);
  data.insert(data.end(), header.begin(), header.end());
  BooleanIO::write(xattrsAreCompressed_, data);
  BooleanIO::write(aclIsCompressed_, data);
  BlobKeyIO::write(xattrsBlobKey_, data);
  IntegerIO::writeUInt64(xattrsSize_, data);
  BlobKeyIO::write(aclBlobKey_, data);
  IntegerIO::writeInt32(uid_, data);
  IntegerIO::writeInt32(gid_, data);
  IntegerIO::writeInt32(mode_, data);
  IntegerIO::writeInt64(mtime_sec_, data);
  IntegerIO::writeInt64(mtime_nsec_, data);
  IntegerIO::writeInt64(flags_, data);
  IntegerIO::writeInt32(finderFlags_, data);
  IntegerIO::writeInt32(extendedFinderFlags_, data);
  IntegerIO::writeInt32(st_dev_, data);
  IntegerIO::writeInt32(st_ino_, data);
  IntegerIO::writeUInt32(st_nlink_, data);
  IntegerIO::writeInt32(st_rdev_, data);
  IntegerIO::writeInt64(ctime_sec_, data);
  IntegerIO::writeInt64(ctime_nsec_, data);
  IntegerIO::writeInt64(st_blocks_, data);
  IntegerIO::writeUInt32(st_blksize_, data);
  IntegerIO::writeInt64(createTime_sec_, data);
  IntegerIO::writeInt64(createTime_nsec_, data);
  // Both maps iterate in ascending byte order of the names, so the same
  // tree always gives the same bytes.
  writeNamedNodes(missingNodes_, data);
  writeNamedNodes(nodes_, data);
  return data;
}

std::vector<std::string> Tree::childNodeNames() const {
  std::vector<std::string> names;
  names.reserve(nodes_.size());
  for (const auto& [name, node] : nodes_) names.push_back(name);
  return names;
}

const Node* Tree::childNodeWithName(std::string_view name) const {
  auto it = nodes_.find(name);
  return it == nodes_.end() ? nullptr : &it->second;
}

std::vector<std::string> Tree::missingChildNodeNames() const {
  std::vector<std::string> names;
  names.reserve(missingNodes_.size());
  for (const auto& [name, node] : missingNodes_) names.push_back(name);
  return names;
}

const Node* Tree::missingChildNodeWithName(std::string_view name) const {
  auto it = missingNodes_.find(name);
  return it == missingNodes_.end() ? nullptr : &it->second;
}

void Tree::removeMissingChildNodeWithName(std::string_view name) {
  auto it = missingNodes_.find(name);
  if (it != missingNodes_.end()) missingNodes_.erase(it);
}

bool Tree::containsMissingItems() const {
  if (!missingNodes_.empty()) return true;
  for (const auto& [name, node] : nodes_) {
    if (node.isTree() && node.treeContainsMissingItems()) return true;
  }
  return false;
}

std::uint64_t Tree::aggregateUncompressedDataSize() const {
  std::uint64_t total = xattrsSize_;
  for (const auto& [name, node] : nodes_) total += node.uncompressedDataSize();
  return total;
}

bool Tree::ctimeMatchesStat(const struct stat& st) const {
  return ctime_sec_ == static_cast<std::int64_t>(st.st_ctim.tv_sec) &&
         ctime_nsec_ == static_cast<std::int64_t>(st.st_ctim.tv_nsec);
}

}  // namespace vog
