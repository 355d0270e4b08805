/*
 * Parses decimal text into integer nodes and supplies their comparison, hash, copy and
 * description. Parsing goes in a fixed order: white space, one sign, then at least one digit. Too
 * large a number is clamped, not refused.
 */
#include "groundwork/plist/IntegerNode.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "groundwork/shared/StringExtra.h"

namespace vog {

Result<IntegerNode> IntegerNode::createWithString(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && StringExtra::isASCIISpace(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // Refuses empty text and a second sign, as in "+-5". With a digit certain, from_chars can fail
  // only by range.
  if (p == end || *p < '0' || *p > '9') {
    return fail(kPListErrorDomain, -1, fmt::format("string does not contain a long long: {}", text));
  }
  // Read the magnitude unsigned so that the smallest value fits, then apply the sign.
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(p, end, magnitude, 10);
  (void)ptr;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // from_chars leaves magnitude at 0 on overflow, so it is raised to the maximum for the clamping
  // below.
  if (ec == std::errc::result_out_of_range) magnitude = std::numeric_limits<std::uint64_t>::max();
  std::int64_t value;
  if (negative) {
    // Unsigned negation wraps and the cast restores the sign: 5 becomes 2^64 - 5, then -5. A
    // magnitude of 2^63 gives the minimum without clamping.
    value = magnitude > kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                         : static_cast<std::int64_t>(0 - magnitude);
  } else {
    value = magnitude > kMaxPositive ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(magnitude);
  }
  return IntegerNode(value);
}

bool IntegerNode::isEqual(const PListNode& other) const {
  auto* o = dynamic_cast<const IntegerNode*>(&other);
  return o && isEqualToIntegerNode(*o);
}

std::size_t IntegerNode::hash() const { return 31 + static_cast<std::size_t>(value_); }

std::unique_ptr<PListNode> IntegerNode::copy() const { return std::make_unique<IntegerNode>(*this); }

std::string IntegerNode::description() const { return fmt::format("<IntegerNode {}>", value_); }

}  // namespace vog
