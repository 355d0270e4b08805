// A property-list leaf holding a signed 64-bit integer. Immutable after
// creation; safe to read from any thread.
#pragma once
#include <cstdint>
#include <string_view>

#include "groundwork/plist/PListNode.h"
#include "groundwork/shared/Error.h"

namespace vog {

inline constexpr std::string_view kPListErrorDomain = "PListErrorDomain";

class IntegerNode final : public PListNode {
 public:
  // A 32-bit argument is sign-extended, as initWithInt: does.
  explicit IntegerNode(std::int64_t value = 0) : value_(value) {}
  // Skips leading white space, reads an optionally signed decimal number and
  // ignores what follows. Values beyond the 64-bit range saturate.
  // Fails with "string does not contain a long long: {}".
  [[nodiscard]] static Result<IntegerNode> createWithString(std::string_view text);

  std::int32_t intValue() const { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value_)); }
  std::int64_t longlongValue() const { return value_; }
  std::int64_t value() const { return value_; }
  bool isEqualToIntegerNode(const IntegerNode& other) const { return value_ == other.value_; }

  std::int32_t type() const override { return PLN_INTEGER; }
  bool isEqual(const PListNode& other) const override;
  std::size_t hash() const override;
  std::unique_ptr<PListNode> copy() const override;
  std::string description() const override;

 private:
  std::int64_t value_;
};

}  // namespace vog
