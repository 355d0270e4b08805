// BinarySHA1 orders 20-byte binary SHA-1 values as unsigned bytes from the
// first byte on. Stateless; callable from any thread.
#pragma once
#include <cstdint>
#include <span>

namespace vog {

class BinarySHA1 {
 public:
  // -1, 0 or 1.
  static int compare(std::span<const std::uint8_t, 20> a, std::span<const std::uint8_t, 20> b);
};

}  // namespace vog
