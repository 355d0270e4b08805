#include "engine/Rollsum.h"

namespace vog {

std::size_t Rollsum::rollUntilBoundary(const std::uint8_t* data, std::size_t n, bool* found) {
  // Work on local copies in stretches where the window index does not wrap,
  // so the loop body is a handful of register operations per byte.
  std::uint32_t s1 = s1_;
  std::uint32_t s2 = s2_;
  std::uint32_t wofs = wofs_;
  std::uint8_t* const window = window_.data();
  std::size_t i = 0;
  bool hit = false;
  while (i < n && !hit) {
    std::size_t stretch = kWindowSize - wofs;
    if (stretch > n - i) stretch = n - i;
    std::uint8_t* w = window + wofs;
    const std::uint8_t* p = data + i;
    std::size_t j = 0;
    for (; j < stretch; ++j) {
      const std::uint32_t c = p[j];
      const std::uint32_t d = w[j];
      w[j] = static_cast<std::uint8_t>(c);
      s1 += c - d;
      s2 += s1 - kWindowSize * (d + kCharOffset);
      if ((s2 & kBoundaryMask) == kBoundaryMask) {
        ++j;
        hit = true;
        break;
      }
    }
    i += j;
    wofs = (wofs + static_cast<std::uint32_t>(j)) & (kWindowSize - 1);
  }
  s1_ = s1;
  s2_ = s2;
  wofs_ = wofs;
  *found = hit;
  return i;
}

}  // namespace vog
