#include "groundwork/shared/FileAttributes.h"

#include <fcntl.h>

namespace vog {

Result<FileAttributes> FileAttributes::create(const std::string& path, const struct stat& st) {
  (void)st;  // only the file type would matter, and Linux has no Finder information
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &sx) == 0 &&
      (sx.stx_mask & STATX_BTIME)) {
    return FileAttributes(0, 0, sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  }
  return FileAttributes();
}

}  // namespace vog
