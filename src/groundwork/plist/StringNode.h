// A property-list leaf holding a string that may be absent (nil); the XML
// writer leaves an absent string out, key and all. Immutable after creation;
// safe to read from any thread.
#pragma once
#include <optional>
#include <string>

#include "groundwork/plist/PListNode.h"

namespace vog {

class StringNode final : public PListNode {
 public:
  explicit StringNode(std::optional<std::string> value = std::nullopt) : value_(std::move(value)) {}

  const std::optional<std::string>& stringValue() const { return value_; }
  // Two absent strings are equal; absent never equals a string.
  bool isEqualToStringNode(const StringNode& other) const { return value_ == other.value_; }

  std::int32_t type() const override { return PLN_STRING; }
  bool isEqual(const PListNode& other) const override;
  std::size_t hash() const override;
  std::unique_ptr<PListNode> copy() const override;
  std::string description() const override;

 private:
  std::optional<std::string> value_;
};

}  // namespace vog
