// The one byte-buffer type of the project.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vog {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesFromString(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string stringFromBytes(const Bytes& b) { return std::string(b.begin(), b.end()); }
// The text's own bytes, without a copy; valid as long as the text is.
inline std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace vog
