#include "repository/BinarySHA1.h"

#include <cstring>

#include "groundwork/shared/StringExtra.h"

namespace vog {

int BinarySHA1::compare(std::span<const std::uint8_t, 20> a, std::span<const std::uint8_t, 20> b) {
  const int c = std::memcmp(a.data(), b.data(), 20);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace {

// Digit values of the lower-case hex digits, -1 for every other byte: one
// load a digit on the hot path of loading object lists.
constexpr std::array<std::int8_t, 256> kLowerHexValues = [] {
  std::array<std::int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool upper = c >= 'A' && c <= 'F';
    t[c] = static_cast<std::int8_t>(upper ? -1 : StringExtra::hexValue(static_cast<char>(c)));
  }
  return t;
}();

}  // namespace

bool BinarySHA1::parse(std::string_view text, std::array<std::uint8_t, 20>& out) {
  if (text.size() != 40) return false;
  for (std::size_t i = 0; i < 20; ++i) {
    const int hi = kLowerHexValues[static_cast<std::uint8_t>(text[2 * i])];
    const int lo = kLowerHexValues[static_cast<std::uint8_t>(text[2 * i + 1])];
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace vog
