// Readable byte counts in decimal units ("1 byte", "1.5 KB", "12 MB",
// "1.234 GB") for user-facing texts. Stateless; the text never depends on the
// machine's locale.
#pragma once
#include <cstdint>
#include <string>

namespace vog {

class ByteSize {
 public:
  static std::string descriptionForSize(std::uint64_t size);
};

}  // namespace vog
