/*
 * Reads the RLIMIT_NOFILE pair and, only where soft and hard values differ, writes it back with
 * the soft one set to the hard one; a failure of either call comes back as a unixError.
 */
#include "groundwork/shared/DescriptorLimit.h"

#include <sys/resource.h>

#include <cerrno>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"

namespace vog {

Result<std::uint64_t> DescriptorLimit::raiseSoftLimitToHardLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    // Saved at once, since later calls may overwrite errno.
    const int e = errno;
    return std::unexpected(unixError(e, "failed to read the open file limit", "getrlimit(RLIMIT_NOFILE)"));
  }
  if (limit.rlim_cur != limit.rlim_max) {
    const rlim_t old = limit.rlim_cur;
    // The hard value stays as read, so no privilege is needed.
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      const int e = errno;
      return std::unexpected(unixError(e, fmt::format("failed to raise the open file limit to {}", limit.rlim_max),
                                       "setrlimit(RLIMIT_NOFILE)"));
    }
    LogDebug("raised the open file limit from {} to {}", old, limit.rlim_max);
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace vog
