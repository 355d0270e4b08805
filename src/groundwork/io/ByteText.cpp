#include "groundwork/io/ByteText.h"

#include <cstdint>

namespace vog {

namespace {

constexpr std::uint32_t kEscapeBase = 0xF700;
constexpr std::uint32_t kFirstEscape = 0xF780;
constexpr std::uint32_t kLastEscape = 0xF7FF;

// Length of the valid UTF-8 sequence at p[0..n) (1 to 4), with its code
// point, or 0 when the bytes there are not one (overlong forms, surrogates
// and values above U+10FFFF are not).
std::size_t validSequence(const std::uint8_t* p, std::size_t n, std::uint32_t& cp) {
  const std::uint8_t c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t need;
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
  for (std::size_t k = 1; k <= need; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return need + 1;
}

void appendEscaped(std::uint8_t byte, std::string& out) {
  const std::uint32_t cp = kEscapeBase + byte;
  out += static_cast<char>(0xE0 | (cp >> 12));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

}  // namespace

std::string ByteText::encode(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    std::uint32_t cp = 0;
    const std::size_t length = validSequence(p + i, n - i, cp);
    if (length == 0) {
      appendEscaped(p[i], out);
      ++i;
      continue;
    }
    if (cp >= kFirstEscape && cp <= kLastEscape) {
      for (std::size_t k = 0; k < length; ++k) appendEscaped(p[i + k], out);
    } else {
      out.append(bytes.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string ByteText::decode(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    // U+F780..U+F7FF is EF 9E 80..BF or EF 9F 80..BF.
    if (p[i] == 0xEF && n - i >= 3 && (p[i + 1] == 0x9E || p[i + 1] == 0x9F) && (p[i + 2] & 0xC0) == 0x80) {
      const std::uint32_t cp = 0xF000 | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      out += static_cast<char>(cp - kEscapeBase);
      i += 3;
      continue;
    }
    out += static_cast<char>(p[i]);
    ++i;
  }
  return out;
}

}  // namespace vog
