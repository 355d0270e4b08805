/*
 * Formats a byte count, each unit including its upper bound: 1000 gives "1000 bytes", 1001 "1.0
 * KB". Megabytes are cut, not rounded: 1,999,999 gives "1 MB".
 */
#include "groundwork/shared/ByteSize.h"

#include <fmt/format.h>

namespace vog {

std::string ByteSize::descriptionForSize(std::uint64_t n) {
  if (n == 0) return "0";
  if (n <= 1000) return fmt::format("{} byte{}", n, n == 1 ? "" : "s");
  if (n <= 1'000'000) return fmt::format("{:.1f} KB", static_cast<double>(n) / 1000.0);
  if (n <= 1'000'000'000) return fmt::format("{} MB", n / 1'000'000);
  return fmt::format("{:.3f} GB", static_cast<double>(n) / 1'000'000'000.0);
}

}  // namespace vog
