// Rollsum is the rolling checksum that decides where content-defined chunks
// end: a sum over the last 1,024 bytes with a character offset of 31, cut
// where the low 21 bits of the second sum are all ones. One object belongs to
// one chunker and one thread; it carries no lock.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace vog {

class Rollsum {
 public:
  static constexpr std::uint32_t kWindowSize = 1024;
  static constexpr std::uint32_t kCharOffset = 31;
  static constexpr std::uint32_t kBoundaryMask = 0x1FFFFF;

  Rollsum() = default;

  // Rolls one byte in; true when the chunk ends after it.
  bool roll(std::uint8_t c) {
    rollOne(c);
    return (s2_ & kBoundaryMask) == kBoundaryMask;
  }

  struct Rolled {
    std::size_t count;  // bytes rolled in: one past the boundary byte, or n
    bool boundary;      // whether a chunk ends after the last byte rolled in
  };
  // Rolls bytes in until a chunk ends or the bytes run out.
  Rolled rollUntilBoundary(const std::uint8_t* data, std::size_t n);

  std::uint32_t s1() const { return s1_; }
  std::uint32_t s2() const { return s2_; }

 private:
  void rollOne(std::uint8_t c) {
    const std::uint32_t d = window_[wofs_];
    s1_ += c - d;
    s2_ += s1_ - kWindowSize * (d + kCharOffset);
    window_[wofs_] = c;
    wofs_ = (wofs_ + 1) & (kWindowSize - 1);
  }

  std::uint32_t s1_ = kWindowSize * kCharOffset;                        // 31,744
  std::uint32_t s2_ = kWindowSize * (kWindowSize - 1) * kCharOffset;    // 32,474,112
  std::array<std::uint8_t, kWindowSize> window_{};
  std::uint32_t wofs_ = 0;
};

}  // namespace vog
