/*
 * Walks bytes one sequence at a time; isValid skips blocks of ASCII and advances by the length
 * sequenceAt returns.
 */
#include "groundwork/io/UTF8Text.h"

namespace vog {

// Needs n of at least 1, since p[0] is read at once; cp is set only on success.
std::size_t UTF8Text::sequenceAt(const std::uint8_t* p, std::size_t n, std::uint32_t& cp) {
  const std::uint8_t c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t need;
  // Narrowed second-byte bounds do the strict checks: E0 80 would be overlong, ED A0 a surrogate,
  // F4 90 above the range.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 2;
  } else if (c == 0xED) {
    need = 2, hi = 0x9F;
  } else if (c == 0xF0) {
    need = 3, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else if (c == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return 0;
  }
  if (n - 1 < need) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k <= need; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  cp = c & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
  // E2 82 AC: 0x2, then 0x82, then 0x20AC.
  for (std::size_t k = 1; k <= need; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return need + 1;
}

bool UTF8Text::isValid(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      __builtin_memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    std::uint32_t cp;
    const std::size_t length = sequenceAt(p + i, n - i, cp);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace vog
