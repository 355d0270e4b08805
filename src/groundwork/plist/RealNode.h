// A property-list leaf holding a double. Immutable after creation; safe to
// read from any thread.
#pragma once
#include <string_view>

#include "groundwork/plist/PListNode.h"
#include "groundwork/shared/Error.h"

namespace vog {

class RealNode final : public PListNode {
 public:
  explicit RealNode(double value = 0.0) : value_(value) {}
  // Skips leading white space, reads an optionally signed decimal
  // floating-point number (fraction and exponent optional; "inf" and "nan" as
  // the writer spells them) and ignores what follows; independent of the
  // locale. Fails with "string does not contain a double: {}".
  [[nodiscard]] static Result<RealNode> createWithString(std::string_view text);

  double doubleValue() const { return value_; }
  double value() const { return value_; }
  bool isEqualToRealNode(const RealNode& other) const { return value_ == other.value_; }

  std::int32_t type() const override { return PLN_REAL; }
  bool isEqual(const PListNode& other) const override;
  std::size_t hash() const override;
  std::unique_ptr<PListNode> copy() const override;
  std::string description() const override;

  // "%f" of the value, without the locale: six digits after the point.
  static std::string formatFixed6(double value);

 private:
  double value_;
};

}  // namespace vog
