// BinarySHA1 orders 20-byte binary SHA-1 values as unsigned bytes from the
// first byte on, and turns the 40-digit text form into those bytes.
// Stateless; callable from any thread.
#pragma once
#include <cstdint>
#include <array>
#include <span>
#include <string_view>

namespace vog {

class BinarySHA1 {
 public:
  // -1, 0 or 1.
  static int compare(std::span<const std::uint8_t, 20> a, std::span<const std::uint8_t, 20> b);
  // 40 lower-case hex digits to raw bytes; false for anything else.
  static bool parse(std::string_view text, std::array<std::uint8_t, 20>& out);
};

}  // namespace vog
