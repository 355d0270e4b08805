/*
 * Finds the running program's path by reading a /proc link into a buffer that grows until the
 * target fits.
 */
#include "groundwork/shared/ExePath.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace vog {

Result<std::string> ExePath::exePath() { return exePathFromLink("/proc/self/exe"); }

Result<std::string> ExePath::exePathFromLink(const std::string& linkPath) {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink(linkPath.c_str(), buf.data(), buf.size());
    if (n < 0) {
      const int e = errno;
      return std::unexpected(unixError(e, fmt::format("failed to read the executable path from {}", linkPath),
                                       fmt::format("readlink({})", linkPath)));
    }
    // readlink cuts a long target without an error, so a result of exactly 4096 bytes may be
    // incomplete and is read again with 8192.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace vog
