/*
 * Rebuilds a tree of nodes from a binary stream by recursive descent. The root is a bare
 * dictionary body without a type code, while each node below it is read as a type code and then
 * its value. readPListNode chooses by that code and goes back into readDict or readArray for
 * containers, with a depth that grows by one per level. All of them draw on one stream in order,
 * and the first failure is returned up through the levels, dropping what was built.
 */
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
#include "groundwork/shared/Try.h"

namespace vog {

Result<DictNode> BinaryPListReader::read() { return readDict(0); }

Result<DictNode> BinaryPListReader::readDict(int depth) {
  // The root has depth 0, so a container at depth 256 is still read and one at 257 is refused.
  if (depth > kMaxDepth) return fail(kPListErrorDomain, -1, "property list nested too deeply");
  VOG_TRY(count, IntegerIO::readUInt32(stream_));
  // Nothing is reserved from count, which comes from the input; memory grows only with entries
  // actually read.
  DictNode::Entries entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    VOG_TRY(key, StringIO::read(stream_));
    // The writer never writes an absent key; an entry without a key cannot
    // be put into a dictionary.
    if (!key) return fail(kPListErrorDomain, -1, "missing dictionary key");
    VOG_TRY(node, readPListNode(depth + 1));
    entries.emplace_back(std::move(*key), std::move(node));
  }
  // Repeated keys are settled here in one pass over the whole list, not by a search for each
  // repeat.
  return DictNode::dictNodeWithEntries(std::move(entries));
}

Result<ArrayNode> BinaryPListReader::readArray(int depth) {
  if (depth > kMaxDepth) return fail(kPListErrorDomain, -1, "property list nested too deeply");
  VOG_TRY(count, IntegerIO::readUInt32(stream_));
  ArrayNode array;
  for (std::uint32_t i = 0; i < count; ++i) {
    VOG_TRY(node, readPListNode(depth + 1));
    array.add(std::move(node));
  }
  return array;
}

Result<std::unique_ptr<PListNode>> BinaryPListReader::readPListNode(int depth) {
  VOG_TRY(type, IntegerIO::readInt32(stream_));
  switch (type) {
    case PLN_INTEGER: {
      VOG_TRY(v, IntegerIO::readInt64(stream_));
      return std::make_unique<IntegerNode>(v);
    }
    case PLN_STRING: {
      // An absent string is kept as such in the node, whereas an absent key is an error.
      VOG_TRY(v, StringIO::read(stream_));
      return std::make_unique<StringNode>(std::move(v));
    }
    case PLN_BOOLEAN: {
      VOG_TRY(v, BooleanIO::read(stream_));
      return std::make_unique<BooleanNode>(v);
    }
    case PLN_REAL: {
      VOG_TRY(v, DoubleIO::read(stream_));
      return std::make_unique<RealNode>(v);
    }
    case PLN_ARRAY: {
      VOG_TRY(v, readArray(depth));
      return std::make_unique<ArrayNode>(std::move(v));
    }
    case PLN_DICT: {
      VOG_TRY(v, readDict(depth));
      return std::make_unique<DictNode>(std::move(v));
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
