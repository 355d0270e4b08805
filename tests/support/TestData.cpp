/*
 * Fills buffers from two seeded generators whose state lives within one call, so the order of
 * calls does not matter.
 */
#include "support/TestData.h"

#include <random>

namespace vog::test {

namespace {

template <typename Buffer>
Buffer noiseOf(std::size_t n, std::uint32_t seed, std::uint32_t start) {
  Buffer out(n, 0);
  std::uint32_t x = seed * 2654435761u + start;
  for (auto& c : out) {
    // Wraps at 32 bits and steps before a byte is taken: seed 0 and start 0 give 1013904223, top
    // byte 60.
    x = x * 1664525u + 1013904223u;
    c = static_cast<typename Buffer::value_type>(x >> 24);
  }
  return out;
}

}  // namespace

std::string noise(std::size_t n, std::uint32_t seed, std::uint32_t start) {
  return noiseOf<std::string>(n, seed, start);
}

Bytes noiseBytes(std::size_t n, std::uint32_t seed, std::uint32_t start) { return noiseOf<Bytes>(n, seed, start); }

Bytes randomBytes(std::size_t n, std::uint64_t seed) {
  Bytes b(n);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    // The last draw may be used in part: for n = 10 the second gives two bytes.
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return b;
}

}  // namespace vog::test
