// A property-list array: an ordered list of nodes that it owns. Changed in
// place; copies are deep. Not locked: one thread at a time.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "groundwork/plist/PListNode.h"

namespace vog {

class BooleanNode;
class DictNode;
class IntegerNode;
class RealNode;
class StringNode;

class ArrayNode final : public PListNode {
 public:
  using List = std::vector<std::unique_ptr<PListNode>>;

  ArrayNode() = default;
  // Adopts the given list and the nodes in it (none may be null).
  explicit ArrayNode(List list);
  ArrayNode(const ArrayNode& other);  // deep
  ArrayNode& operator=(const ArrayNode& other);
  ArrayNode(ArrayNode&&) noexcept = default;
  ArrayNode& operator=(ArrayNode&&) noexcept = default;

  std::uint64_t size() const { return list_.size(); }

  // The element at the index. An index outside the list is a programming
  // error (std::out_of_range). The typed getters check the type and answer
  // nullptr for an element of another kind.
  PListNode& objectAtIndex(std::int32_t index);
  const PListNode& objectAtIndex(std::int32_t index) const;
  ArrayNode* arrayNodeAtIndex(std::int32_t index);
  const ArrayNode* arrayNodeAtIndex(std::int32_t index) const;
  DictNode* dictNodeAtIndex(std::int32_t index);
  const DictNode* dictNodeAtIndex(std::int32_t index) const;
  const BooleanNode* booleanNodeAtIndex(std::int32_t index) const;
  const IntegerNode* integerNodeAtIndex(std::int32_t index) const;
  const RealNode* realNodeAtIndex(std::int32_t index) const;
  const StringNode* stringNodeAtIndex(std::int32_t index) const;

  // Appends / inserts; a null node is a programming error (std::logic_error).
  void add(std::unique_ptr<PListNode> node);
  void add(std::unique_ptr<PListNode> node, std::int32_t index);

  // The type code of the first element, or 2 (string) when empty.
  std::int32_t arrayElementsType() const;

  List& list() { return list_; }
  const List& list() const { return list_; }

  bool isEqualToArrayNode(const ArrayNode& other) const;

  std::int32_t type() const override { return PLN_ARRAY; }
  bool isEqual(const PListNode& other) const override;
  std::size_t hash() const override;
  std::unique_ptr<PListNode> copy() const override;
  std::string description() const override;

 private:
  List list_;
};

}  // namespace vog
