#include "groundwork/plist/BinaryPListReader.h"


#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/DataInputStream.h"
#include "groundwork/io/DoubleIO.h"
#include "groundwork/io/FileInputStream.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/plist/ArrayNode.h"
#include "groundwork/plist/BooleanNode.h"
#include "groundwork/plist/IntegerNode.h"
#include "groundwork/plist/RealNode.h"
#include "groundwork/plist/StringNode.h"

namespace vog {

Result<DictNode> BinaryPListReader::read() { return readDict(0); }

Result<DictNode> BinaryPListReader::readDict(int depth) {
  if (depth > kMaxDepth) return fail(kPListErrorDomain, -1, "property list nested too deeply");
  auto count = IntegerIO::readUInt32(stream_);
  if (!count) return fail(count.error());
  DictNode::Entries entries;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto key = StringIO::read(stream_);
    if (!key) return fail(key.error());
    // The writer never writes an absent key; an entry without a key cannot
    // be put into a dictionary.
    if (!*key) return fail(kPListErrorDomain, -1, "missing dictionary key");
    auto node = readPListNode(depth + 1);
    if (!node) return fail(node.error());
    entries.emplace_back(std::move(**key), std::move(*node));
  }
  return DictNode::dictNodeWithEntries(std::move(entries));
}

Result<ArrayNode> BinaryPListReader::readArray(int depth) {
  if (depth > kMaxDepth) return fail(kPListErrorDomain, -1, "property list nested too deeply");
  auto count = IntegerIO::readUInt32(stream_);
  if (!count) return fail(count.error());
  ArrayNode array;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto node = readPListNode(depth + 1);
    if (!node) return fail(node.error());
    array.add(std::move(*node));
  }
  return array;
}

Result<std::unique_ptr<PListNode>> BinaryPListReader::readPListNode(int depth) {
  auto type = IntegerIO::readInt32(stream_);
  if (!type) return fail(type.error());
  switch (*type) {
    case PLN_INTEGER: {
      auto v = IntegerIO::readInt64(stream_);
      if (!v) return fail(v.error());
      return std::make_unique<IntegerNode>(*v);
    }
    case PLN_STRING: {
      auto v = StringIO::read(stream_);
      if (!v) return fail(v.error());
      return std::make_unique<StringNode>(std::move(*v));
    }
    case PLN_BOOLEAN: {
      auto v = BooleanIO::read(stream_);
      if (!v) return fail(v.error());
      return std::make_unique<BooleanNode>(*v);
    }
    case PLN_REAL: {
      auto v = DoubleIO::read(stream_);
      if (!v) return fail(v.error());
      return std::make_unique<RealNode>(*v);
    }
    case PLN_ARRAY: {
      auto v = readArray(depth);
      if (!v) return fail(v.error());
      return std::make_unique<ArrayNode>(std::move(*v));
    }
    case PLN_DICT: {
      auto v = readDict(depth);
      if (!v) return fail(v.error());
      return std::make_unique<DictNode>(std::move(*v));
    }
    default: return fail(kPListErrorDomain, -1, "invalid node type");
  }
}

Result<DictNode> BinaryPListReader::dictNodeWithBinaryData(const Bytes& data) {
  DataInputStream in(data, "binary plist data");
  BufferedInputStream buffered(in);
  return BinaryPListReader(buffered).read();
}

Result<DictNode> BinaryPListReader::dictNodeWithContentsOfBinaryFile(const std::string& path) {
  FileInputStream in(path, 0, FileInputStream::kToEnd);
  BufferedInputStream buffered(in);
  return BinaryPListReader(buffered).read();
}

}  // namespace vog
