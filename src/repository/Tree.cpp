/*
 * Turns a directory record into bytes and back, and answers questions about its children. Reading
 * checks an eight-byte header, whose version then decides which of the later fields are present,
 * and takes the body through one RecordReader whose failure state is looked at after the last
 * field. Writing puts out the same fields in the same order, in the current layout only. A field
 * added to one side must therefore be added to the other, behind a version test when reading.
 */
#include "repository/Tree.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/DataInputStream.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/RecordReader.h"
#include "groundwork/io/ByteText.h"
#include "groundwork/io/StringIO.h"
#include "repository/BlobKeyIO.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

// Five letters and three digits, as in "TreeV018"; toData pads the number to three digits to keep
// this length.
constexpr std::size_t kTreeHeaderLength = 8;

// The decimal number at the start of text (leading zeros allowed); 0 when
// there is none, as a lenient integer conversion gives.
std::int64_t leadingNumber(std::string_view text) {
  std::int64_t v = 0;
  // The caller passes three characters, so v stays at 999 or less and cannot overflow. "018" gives
  // 18, "1x8" gives 1 and "x18" gives 0; the last two are then refused as too old.
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// Reads count (name, node) pairs into map; the later of two equal names wins.
void readNamedNodes(RecordReader& in, std::uint32_t count, std::int32_t version, Tree::NodeMap& map) {
  // Room for an ordinary folder at once; a damaged count cannot make this
  // allocate more than that.
  map.reserve(std::min<std::uint32_t>(count, 1024));
  // A count read from damaged data can be huge; testing the reader on each turn ends the loop at
  // the first failed read.
  for (std::uint32_t i = 0; i < count && !in.failed(); ++i) {
    // Names are file names: bytes, not necessarily UTF-8, stored in the
    // reversible UTF-8 form (older trees may hold the raw bytes).
    auto name = in.bytesString();
    // Tested before the name itself, so that a failed read keeps its own error and only a name
    // stored as absent gets the one below.
    if (in.failed()) return;
    if (!name) return in.setError(Error(Tree::errorDomain(), -1, "missing child node name in Tree"));
    auto node = Node::read(in, version);
    if (!node) return;
    map.insert_or_assign(ByteText::decode(*name), std::move(*node));
  }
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
  std::uint8_t header[kTreeHeaderLength];
  VOG_TRYV(is.readExactly(kTreeHeaderLength, header));
  std::string headerText(reinterpret_cast<const char*>(header), kTreeHeaderLength);
  if (!headerText.starts_with("TreeV")) {
    return fail(errorDomain(), -3, fmt::format("invalid Tree header: {}", headerText));
  }
  std::int64_t v = leadingNumber(std::string_view(headerText).substr(5));
  // Version 13 lies inside the accepted range and needs its own test. The next test refuses 9 and
  // below, which also catches a header without digits, since that reads as 0.
  if (v == 13) return fail(errorDomain(), -3, "invalid Tree version 13");
  if (v <= 9) return fail(errorDomain(), -3, fmt::format("invalid Tree header: {}", headerText));
  const auto version = static_cast<std::int32_t>(v);

  Tree t;
  t.treeVersion_ = version;
  RecordReader in(is);
  // These flags must be read before the blob keys, whose reading takes them as arguments. Below
  // version 12 nothing is stored for them and both stay false.
  if (version >= 12) {
    t.xattrsAreCompressed_ = in.boolean();
    t.aclIsCompressed_ = in.boolean();
  }
  t.xattrsBlobKey_ = BlobKeyIO::read(in, version, t.xattrsAreCompressed_);
  t.xattrsSize_ = in.u64();
  t.aclBlobKey_ = BlobKeyIO::read(in, version, t.aclIsCompressed_);
  t.uid_ = in.i32();
  t.gid_ = in.i32();
  t.mode_ = in.i32();
  t.mtime_sec_ = in.i64();
  t.mtime_nsec_ = in.i64();
  t.flags_ = in.i64();
  t.finderFlags_ = in.i32();
  t.extendedFinderFlags_ = in.i32();
  t.st_dev_ = in.i32();
  t.st_ino_ = in.i32();
  t.st_nlink_ = in.u32();
  t.st_rdev_ = in.i32();
  t.ctime_sec_ = in.i64();
  t.ctime_nsec_ = in.i64();
  t.st_blocks_ = in.i64();
  t.st_blksize_ = in.u32();
  // Versions 11 to 16 hold eight more bytes here that no field keeps; they must still be consumed,
  // or every later field would be read from the wrong place.
  if (version >= 11 && version <= 16) (void)in.u64();
  if (version >= 15) {
    t.createTime_sec_ = in.i64();
    t.createTime_nsec_ = in.i64();
  }
  // The missing children come before the ordinary ones, each list behind its own count. A record
  // below version 18 leaves the missing list empty.
  if (version >= 18) {
    const std::uint32_t missingCount = in.u32();
    readNamedNodes(in, missingCount, version, t.missingNodes_);
  }
  const std::uint32_t count = in.u32();
  readNamedNodes(in, count, version, t.nodes_);
  // The one check for all the reads above: after a failure the half-filled tree is dropped and the
  // reader's error returned.
  if (in.failed()) return std::unexpected(in.error());
  return t;
}

Result<Tree> Tree::createWithData(const Bytes& data) {
  auto stream = DataInputStream::overView(data, "Tree");
  BufferedInputStream is(*stream);
  return createWithBufferedInputStream(is);
}

Bytes Tree::toData() const {
  Bytes data;
  // The header names the current version whatever treeVersion_ says: a tree read from "TreeV012"
  // is written as "TreeV018". Read back, it differs from the first under operator==, which
  // compares treeVersion_ too.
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
  // The pointer leads into this tree's own list, so it must not be used after the tree is gone or
  // its children change.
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

void Tree::removeMissingChildNodeWithName(std::string_view name) { missingNodes_.erase(name); }

bool Tree::containsMissingItems() const {
  if (!missingNodes_.empty()) return true;
  // Looks one level down only: what lies deeper is known from what each child tree's node reports,
  // without loading that tree.
  for (const auto& [name, node] : nodes_) {
    if (node.isTree() && node.treeContainsMissingItems()) return true;
  }
  return false;
}

std::uint64_t Tree::aggregateUncompressedDataSize() const {
  // With 100 bytes of xattrs and children of 200 and 300 the result is 600. The sum is unsigned
  // and would wrap beyond 64 bits.
  std::uint64_t total = xattrsSize_;
  for (const auto& [name, node] : nodes_) total += node.uncompressedDataSize();
  return total;
}

bool Tree::ctimeMatchesStat(const struct stat& st) const {
  // Both parts must agree, so a change within the same second still counts as a difference.
  return ctime_sec_ == static_cast<std::int64_t>(st.st_ctim.tv_sec) &&
         ctime_nsec_ == static_cast<std::int64_t>(st.st_ctim.tv_nsec);
}

}  // namespace vog
