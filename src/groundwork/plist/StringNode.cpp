/*
 * Compares, hashes, copies and prints a string leaf, keeping an absent string distinct from an
 * empty one when comparing.
 */
#include "groundwork/plist/StringNode.h"

#include <functional>

#include <fmt/format.h>

namespace vog {

bool StringNode::isEqual(const PListNode& other) const {
  auto* o = dynamic_cast<const StringNode*>(&other);
  return o && isEqualToStringNode(*o);
}

// An absent string gives 31, so equal nodes hash alike.
std::size_t StringNode::hash() const { return 31 + (value_ ? std::hash<std::string>{}(*value_) : 0); }

std::unique_ptr<PListNode> StringNode::copy() const { return std::make_unique<StringNode>(*this); }

std::string StringNode::description() const {
  return fmt::format("<StringNode \"{}\">", value_ ? *value_ : std::string("(null)"));
}

}  // namespace vog
