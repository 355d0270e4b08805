#include "repository/BinarySHA1.h"

#include <cstring>

namespace vog {

int BinarySHA1::compare(std::span<const std::uint8_t, 20> a, std::span<const std::uint8_t, 20> b) {
  const int c = std::memcmp(a.data(), b.data(), 20);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

bool BinarySHA1::parse(std::string_view text, std::array<std::uint8_t, 20>& out) {
  if (text.size() != 40) return false;
  for (std::size_t i = 0; i < 20; ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace vog
