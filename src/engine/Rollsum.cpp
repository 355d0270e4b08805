#include "engine/Rollsum.h"

namespace vog {

Rollsum::Rolled Rollsum::rollUntilBoundary(const std::uint8_t* data, std::size_t n) {
  // The loop keeps two shifted sums so each byte costs a few register
  // operations: u = s1 - 31,744 (so the window's character offset is folded
  // in) and t = s2 + 1 (so "low 21 bits all ones" becomes "low 21 bits all
  // zeros", one test). It runs in stretches where the window index does not
  // wrap. All arithmetic wraps modulo 2^32 as the checksum requires.
  std::uint32_t u = s1_ - kWindowSize * kCharOffset;
  std::uint32_t t = s2_ + 1;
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
      u += c - d;
      t += u - (d << 10);
      if ((t & kBoundaryMask) == 0) {
        ++j;
        hit = true;
        break;
      }
    }
    i += j;
    wofs = (wofs + static_cast<std::uint32_t>(j)) & (kWindowSize - 1);
  }
  s1_ = u + kWindowSize * kCharOffset;
  s2_ = t - 1;
  wofs_ = wofs;
  return {i, hit};
}

}  // namespace vog
