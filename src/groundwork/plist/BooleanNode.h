// A property-list leaf holding a boolean. Immutable after creation; safe to
// read from any thread.
#pragma once
#include "groundwork/plist/PListNode.h"

namespace vog {

class BooleanNode final : public PListNode {
 public:
  explicit BooleanNode(bool value = false) : value_(value) {}

  bool booleanValue() const { return value_; }
  bool value() const { return value_; }
  bool isEqualToBooleanNode(const BooleanNode& other) const { return value_ == other.value_; }

  std::int32_t type() const override { return PLN_BOOLEAN; }
  bool isEqual(const PListNode& other) const override;
  std::size_t hash() const override { return value_ ? 1262 : 1268; }
  std::unique_ptr<PListNode> copy() const override;
  std::string description() const override;

 private:
  bool value_;
};

}  // namespace vog
