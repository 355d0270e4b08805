/*
 * Sets the owner and group of an open file through its descriptor.
 */
#include "groundwork/shared/FileOwner.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vog {

Result<void> FileOwner::give(int fd, uid_t uid, gid_t gid, std::string_view path) {
  struct stat st {};
  // When both ids already match, fchown is skipped; if fstat fails, fchown is tried anyway.
  if (::fstat(fd, &st) == 0 && st.st_uid == uid && st.st_gid == gid) return {};
  if (::fchown(fd, uid, gid) != 0) {
    const int e = errno;
    return std::unexpected(
        unixError(e, fmt::format("failed to change ownership of {}", path), fmt::format("fchown({})", path)));
  }
  return {};
}

}  // namespace vog
