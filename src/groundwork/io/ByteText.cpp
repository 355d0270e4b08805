/*
 * Converts between raw bytes and storable UTF-8 text in one pass each way. encode asks UTF8Text
 * for the sequence at each position and either copies it or turns its bytes into escapes; decode
 * turns each three-byte escape back into one byte.
 */
#include "groundwork/io/ByteText.h"

#include "groundwork/io/UTF8Text.h"

#include <cstdint>

namespace vog {

namespace {

constexpr std::uint32_t kEscapeBase = 0xF700;
constexpr std::uint32_t kFirstEscape = 0xF780;
constexpr std::uint32_t kLastEscape = 0xF7FF;

void appendEscaped(std::uint8_t byte, std::string& out) {
  // Byte 0x80 becomes U+F780, written EF 9E 80; byte 0xFF becomes U+F7FF, written EF 9F BF.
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
    const std::size_t length = UTF8Text::sequenceAt(p + i, n - i, cp);
    if (length == 0) {
      appendEscaped(p[i], out);
      ++i;
      continue;
    }
    // Text that already looks like an escape is escaped byte by byte, three bytes becoming nine;
    // copied as is, decode would shrink it to one byte.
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
