#include "groundwork/plist/RealNode.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "groundwork/plist/IntegerNode.h"
#include "groundwork/shared/StringExtra.h"

namespace vog {

Result<RealNode> RealNode::createWithString(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && StringExtra::isASCIISpace(*p)) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // from_chars takes no sign of its own and no hexadecimal form here.
  double value = 0;
  auto [ptr, ec] = (p < end && *p != '-' && *p != '+') ? std::from_chars(p, end, value, std::chars_format::general)
                                                       : std::from_chars_result{p, std::errc::invalid_argument};
  if (ec == std::errc::invalid_argument) {
    return fail(kPListErrorDomain, -1, fmt::format("string does not contain a double: {}", text));
  }
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinity, too small becomes zero, as strtod answers.
    bool negativeExponent = false;
    for (const char* q = p; q < ptr; ++q) {
      if ((*q == 'e' || *q == 'E') && q + 1 < ptr && q[1] == '-') negativeExponent = true;
    }
    value = negativeExponent ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return RealNode(negative ? -value : value);
}

std::string RealNode::formatFixed6(double value) {
  char buf[400];  // the largest double has 309 integer digits
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  if (ec != std::errc()) return "0.000000";
  return std::string(buf, ptr);
}

bool RealNode::isEqual(const PListNode& other) const {
  auto* o = dynamic_cast<const RealNode*>(&other);
  return o && isEqualToRealNode(*o);
}

std::size_t RealNode::hash() const {
  // Truncated to an unsigned integer; out-of-range values would be undefined.
  if (!(value_ >= 0) || value_ >= 18446744073709551615.0) return 31;
  return 31 + static_cast<std::size_t>(value_);
}

std::unique_ptr<PListNode> RealNode::copy() const { return std::make_unique<RealNode>(*this); }

std::string RealNode::description() const { return fmt::format("<RealNode {}>", formatFixed6(value_)); }

}  // namespace vog
