// Strict UTF-8 validation for texts read from records and lines: overlong
// forms, surrogates and values above U+10FFFF are refused. Stateless.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vog {

class UTF8Text {
 public:
  static bool isValid(const std::uint8_t* p, std::size_t n);
  // Length of the valid UTF-8 sequence at p[0..n) (1 to 4), with its code
  // point, or 0 when the bytes there are not one.
  static std::size_t sequenceAt(const std::uint8_t* p, std::size_t n, std::uint32_t& cp);
  static bool isValid(std::string_view s) {
    return isValid(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
};

}  // namespace vog
