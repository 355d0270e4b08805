/*
 * Compares, copies and describes boolean leaves; a node of another class, such as an integer 1, is
 * never equal to one.
 */
#include "groundwork/plist/BooleanNode.h"

namespace vog {

bool BooleanNode::isEqual(const PListNode& other) const {
  auto* o = dynamic_cast<const BooleanNode*>(&other);
  return o && isEqualToBooleanNode(*o);
}

std::unique_ptr<PListNode> BooleanNode::copy() const { return std::make_unique<BooleanNode>(*this); }

std::string BooleanNode::description() const { return value_ ? "<BooleanNode YES>" : "<BooleanNode NO>"; }

}  // namespace vog
