/*
 * Tests text against the hyphenated layout in a single left-to-right pass, with one position
 * shared by all five groups.
 */
#include "destinations/UUIDShape.h"

#include <fmt/format.h>

#include "groundwork/shared/Log.h"

namespace vog {

bool UUIDShape::isUUID(std::string_view text) {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t pos = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (pos >= text.size() || text[pos] != '-') return false;
      ++pos;
    }
    for (std::size_t i = 0; i < kGroups[g]; ++i, ++pos) {
      if (pos >= text.size()) return false;
      char c = text[pos];
      // Plain range comparisons keep the answer independent of the locale.
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex) return false;
    }
  }
  // The groups and four hyphens end at position 36, so a 37th character fails here.
  return pos == text.size();
}

Result<void> UUIDShape::check(std::string_view text, std::string_view what, std::string_view errorDomain) {
  if (isUUID(text)) return {};
  std::string message = fmt::format("invalid {} '{}'", what, text);
  LogError("{}", message);
  return fail(errorDomain, -1, message);
}

}  // namespace vog
