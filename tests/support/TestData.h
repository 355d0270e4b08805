// Repeatable bytes for tests: the same seed gives the same bytes on every
// run, and the bytes do not compress.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "groundwork/shared/Bytes.h"

namespace vog::test {

// A linear congruential sequence started at seed * 2654435761 + start, one
// byte (the top eight bits of the state) per step. Tests that want unrelated
// data under the same seeds differ in `start`.
std::string noise(std::size_t n, std::uint32_t seed, std::uint32_t start);
Bytes noiseBytes(std::size_t n, std::uint32_t seed, std::uint32_t start);

// Draws of a 64-bit Mersenne twister, eight bytes each, low byte first.
Bytes randomBytes(std::size_t n, std::uint64_t seed);

}  // namespace vog::test
