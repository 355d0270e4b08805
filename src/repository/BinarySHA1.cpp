#include "repository/BinarySHA1.h"

#include <cstring>

namespace vog {

int BinarySHA1::compare(std::span<const std::uint8_t, 20> a, std::span<const std::uint8_t, 20> b) {
  const int c = std::memcmp(a.data(), b.data(), 20);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace vog
