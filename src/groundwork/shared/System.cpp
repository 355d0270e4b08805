/*
 * Reads the version text from an os-release file and takes the minor number out of such text.
 * productMinorVersion chains the two steps and turns a failed read into -1.
 */
#include "groundwork/shared/System.h"

#include <charconv>

#include <fmt/format.h>

#include "groundwork/shared/Computer.h"

namespace vog {

Result<std::string> System::productVersion() { return productVersion(std::string(kOSReleasePath)); }

Result<std::string> System::productVersion(const std::string& osReleasePath) {
  auto text = Computer::readSmallFile(osReleasePath);
  if (!text) return fail(errorDomain(), -1, fmt::format("failed to parse {}", osReleasePath));
  auto version = Computer::valueInEnvironmentFile(*text, "VERSION_ID");
  // An empty VERSION_ID counts as missing, so VERSION gets its turn.
  if (!version || version->empty()) version = Computer::valueInEnvironmentFile(*text, "VERSION");
  if (!version || version->empty()) {
    return fail(errorDomain(), -1, fmt::format("ProductVersion not found in {}", osReleasePath));
  }
  return *version;
}

std::int32_t System::minorVersionOf(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
  // Needs digits and then a dot: "22.04" goes on and yields 4, while "12" and "v1.2" give -1.
  if (i == 0 || i >= v.size() || v[i] != '.') return -1;
  std::size_t start = ++i;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
  if (i == start) return -1;
  std::int32_t minor = -1;
  auto [ptr, ec] = std::from_chars(v.data() + start, v.data() + i, minor);
  (void)ptr;
  // A number too large for 32 bits fails to convert and also gives -1.
  return ec == std::errc() ? minor : -1;
}

std::int32_t System::productMinorVersion() {
  auto v = productVersion();
  return v ? minorVersionOf(*v) : -1;
}

}  // namespace vog
