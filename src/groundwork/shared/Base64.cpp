/*
 * Turns bytes into Base64 text and back, three bytes to four characters of six bits each. One
 * alphabet string drives both directions: the encoder indexes it, and the decoder uses a reverse
 * table built from it at compile time.
 */
#include "groundwork/shared/Base64.h"

#include <array>

namespace vog {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  // -1 marks characters outside the alphabet. Zero would not do, as it is the value of "A".
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecode = makeDecodeTable();

}  // namespace

std::string Base64::encodeBase64(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  // Filled with "=" from the start, so the one- and two-byte tails below write only their two or
  // three characters and the padding is already there. The single byte "M" (77) gives 19 and 16,
  // hence "TQ==".
  std::string out((n + 2) / 3 * 4, '=');
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Bytes Base64::decodeBase64(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 3);
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Value of the character at position p, or -1 when it is missing or not in the alphabet.
  auto valueAt = [&](std::size_t p) -> int {
    // The cast keeps characters above 127 from becoming negative indexes.
    return p < n ? kDecode[static_cast<unsigned char>(text[p])] : -1;
  };
  while (i < n) {
    int v0 = valueAt(i);
    if (v0 < 0) v0 = 0;
    int v1 = valueAt(i + 1);
    int v2 = valueAt(i + 2);
    // "QQ==" ends here: both characters are 16, so the byte is 16 << 2 | 16 >> 4 = 65, "A".
    if (v1 < 0 || v2 < 0) {
      out.push_back(static_cast<std::uint8_t>((v0 << 2) | ((v1 < 0 ? 0 : v1) >> 4)));
      return out;
    }
    int v3 = valueAt(i + 3);
    out.push_back(static_cast<std::uint8_t>((v0 << 2) | (v1 >> 4)));
    out.push_back(static_cast<std::uint8_t>(((v1 & 0x0F) << 4) | (v2 >> 2)));
    // "QUI=" ends here with its two bytes "AB" already stored.
    if (v3 < 0) return out;
    out.push_back(static_cast<std::uint8_t>(((v2 & 0x03) << 6) | v3));
    i += 4;
    while (i < n && (text[i] == '\r' || text[i] == '\n')) ++i;
  }
  return out;
}

}  // namespace vog
