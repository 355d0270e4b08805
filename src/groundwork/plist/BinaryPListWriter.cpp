/*
 * Serializes a dictionary tree by recursion, appending to one shared buffer. writeDict and
 * writeArray put a count before their contents, and writePListNode puts a type code before each
 * value and goes back into them for nested containers. The order of the appends is the format, so
 * it must change together with the reader. An exception part way leaves the bytes already appended
 * in the buffer.
 */
#include "groundwork/plist/BinaryPListWriter.h"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/DoubleIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/io/StringIO.h"
#include "groundwork/plist/ArrayNode.h"
#include "groundwork/plist/BooleanNode.h"
#include "groundwork/plist/IntegerNode.h"
#include "groundwork/plist/RealNode.h"
#include "groundwork/plist/StringNode.h"

namespace vog {

void BinaryPListWriter::write(const DictNode& dict) { writeDict(dict); }

void BinaryPListWriter::writeDict(const DictNode& dict) {
  const auto& keys = dict.orderedKeySet();
  // The count is checked before the cast, which would otherwise truncate it; 4294967295 itself is
  // refused too.
  if (keys.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::logic_error("count is greater than uint32_t max!");
  }
  IntegerIO::writeUInt32(static_cast<std::uint32_t>(keys.size()), data_);
  for (const auto& key : keys) {
    StringIO::write(std::string_view(key), data_);
    // Dereferenced without a check: relies on every key in the order having a node in the map.
    writePListNode(*dict.nodeForKey(key));
  }
}

void BinaryPListWriter::writeArray(const ArrayNode& array) {
  if (array.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::logic_error("size is greater than uint32_t max!");
  }
  IntegerIO::writeUInt32(static_cast<std::uint32_t>(array.size()), data_);
  for (const auto& node : array.list()) writePListNode(*node);
}

void BinaryPListWriter::writePListNode(const PListNode& node) {
  const std::int32_t type = node.type();
  IntegerIO::writeInt32(type, data_);
  // The static casts below rely on type() matching the node's concrete class.
  switch (type) {
    case PLN_INTEGER: IntegerIO::writeInt64(static_cast<const IntegerNode&>(node).longlongValue(), data_); break;
    case PLN_STRING: {
      const auto& value = static_cast<const StringNode&>(node).stringValue();
      // Keeps an absent string distinct from an empty one.
      StringIO::write(value ? std::optional<std::string_view>(*value) : std::nullopt, data_);
      break;
    }
    case PLN_BOOLEAN: BooleanIO::write(static_cast<const BooleanNode&>(node).booleanValue(), data_); break;
    case PLN_REAL: DoubleIO::write(static_cast<const RealNode&>(node).doubleValue(), data_); break;
    case PLN_ARRAY: writeArray(static_cast<const ArrayNode&>(node)); break;
    case PLN_DICT: writeDict(static_cast<const DictNode&>(node)); break;
    default: throw std::logic_error(fmt::format("InvalidPListNodeTypeException: invalid type {}", type));
  }
}

}  // namespace vog
