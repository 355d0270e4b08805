/*
 * An ordered list of property-list nodes that owns its elements and never holds a null one. The
 * constructor and both add methods reject null, which lets copying, comparing, hashing and
 * describing dereference elements unchecked. Those four recurse through the elements' own virtual
 * methods, so nested containers are handled at any depth. Typed getters all go through the bounds
 * check in objectAtIndex.
 */
#include "groundwork/plist/ArrayNode.h"

#include <stdexcept>

#include <fmt/format.h>

#include "groundwork/plist/BooleanNode.h"
#include "groundwork/plist/DictNode.h"
#include "groundwork/plist/IntegerNode.h"
#include "groundwork/plist/RealNode.h"
#include "groundwork/plist/StringNode.h"

namespace vog {

ArrayNode::ArrayNode(List list) : list_(std::move(list)) {
  for (const auto& n : list_) {
    if (!n) throw std::logic_error("ArrayNode: null node in list");
  }
}

// A deep copy: each element is cloned, so the two arrays share no nodes.
ArrayNode::ArrayNode(const ArrayNode& other) : PListNode(other) {
  list_.reserve(other.list_.size());
  for (const auto& n : other.list_) list_.push_back(n->copy());
}

ArrayNode& ArrayNode::operator=(const ArrayNode& other) {
  if (this != &other) {
    // Copying before replacing keeps the old list if a clone throws, and stays correct when other
    // is nested inside this array.
    ArrayNode tmp(other);
    list_ = std::move(tmp.list_);
  }
  return *this;
}

PListNode& ArrayNode::objectAtIndex(std::int32_t index) {
  // The sign is tested first because a negative index would turn into a huge value in the unsigned
  // cast.
  if (index < 0 || static_cast<std::uint64_t>(index) >= list_.size()) {
    throw std::out_of_range(fmt::format("ArrayNode index {} beyond bounds {}", index, list_.size()));
  }
  return *list_[static_cast<std::size_t>(index)];
}

const PListNode& ArrayNode::objectAtIndex(std::int32_t index) const {
  return const_cast<ArrayNode*>(this)->objectAtIndex(index);
}

// For this and the typed getters below, an element of another type gives nullptr, but a bad index
// still throws.
ArrayNode* ArrayNode::arrayNodeAtIndex(std::int32_t index) { return dynamic_cast<ArrayNode*>(&objectAtIndex(index)); }
const ArrayNode* ArrayNode::arrayNodeAtIndex(std::int32_t index) const {
  return dynamic_cast<const ArrayNode*>(&objectAtIndex(index));
}
DictNode* ArrayNode::dictNodeAtIndex(std::int32_t index) { return dynamic_cast<DictNode*>(&objectAtIndex(index)); }
const DictNode* ArrayNode::dictNodeAtIndex(std::int32_t index) const {
  return dynamic_cast<const DictNode*>(&objectAtIndex(index));
}
const BooleanNode* ArrayNode::booleanNodeAtIndex(std::int32_t index) const {
  return dynamic_cast<const BooleanNode*>(&objectAtIndex(index));
}
const IntegerNode* ArrayNode::integerNodeAtIndex(std::int32_t index) const {
  return dynamic_cast<const IntegerNode*>(&objectAtIndex(index));
}
const RealNode* ArrayNode::realNodeAtIndex(std::int32_t index) const {
  return dynamic_cast<const RealNode*>(&objectAtIndex(index));
}
const StringNode* ArrayNode::stringNodeAtIndex(std::int32_t index) const {
  return dynamic_cast<const StringNode*>(&objectAtIndex(index));
}

void ArrayNode::add(std::unique_ptr<PListNode> node) {
  if (!node) throw std::logic_error("ArrayNode: attempt to add a null node");
  list_.push_back(std::move(node));
}

void ArrayNode::add(std::unique_ptr<PListNode> node, std::int32_t index) {
  if (!node) throw std::logic_error("ArrayNode: attempt to add a null node");
  // An index equal to the size is allowed and appends: with 3 elements, 0 to 3 are valid.
  if (index < 0 || static_cast<std::uint64_t>(index) > list_.size()) {
    throw std::out_of_range(fmt::format("ArrayNode insert index {} beyond bounds {}", index, list_.size()));
  }
  list_.insert(list_.begin() + index, std::move(node));
}

// Only the first element is consulted, so a mixed array reports that one's type; an empty array
// reports PLN_STRING.
std::int32_t ArrayNode::arrayElementsType() const { return list_.empty() ? PLN_STRING : list_.front()->type(); }

bool ArrayNode::isEqualToArrayNode(const ArrayNode& other) const {
  if (list_.size() != other.list_.size()) return false;
  for (std::size_t i = 0; i < list_.size(); ++i) {
    if (!list_[i]->isEqual(*other.list_[i])) return false;
  }
  return true;
}

bool ArrayNode::isEqual(const PListNode& other) const {
  if (this == &other) return true;
  auto* o = dynamic_cast<const ArrayNode*>(&other);
  return o && isEqualToArrayNode(*o);
}

std::size_t ArrayNode::hash() const {
  std::size_t h = 1;
  // Multiplying at each step makes the order count. An empty array hashes to 32; one element with
  // hash 5 gives 31 + 5 = 36, then 67.
  for (const auto& n : list_) h = 31 * h + n->hash();
  return 31 + h;
}

std::unique_ptr<PListNode> ArrayNode::copy() const { return std::make_unique<ArrayNode>(*this); }

std::string ArrayNode::description() const {
  std::string s = "<ArrayNode (";
  for (std::size_t i = 0; i < list_.size(); ++i) {
    s += i ? ", " : "";
    s += list_[i]->description();
  }
  s += ")>";
  return s;
}

}  // namespace vog
