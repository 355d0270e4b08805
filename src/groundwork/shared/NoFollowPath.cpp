/*
 * Opens a folder by walking its path from "/" or the current folder, opening each component
 * relative to the descriptor of the one before. Both public openers call walk and differ in
 * whether missing folders are created and may be given an owner. One descriptor is carried from
 * step to step, and the last one goes to the caller.
 */
#include "groundwork/shared/NoFollowPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "groundwork/shared/FileOwner.h"

namespace vog {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr mode_t kFolderMode = 0700;

Result<UniqueFd> walk(const std::string& path, bool noFollow, bool create, bool setOwner, uid_t uid, gid_t gid) {
  // Without this check an empty path would open the current folder.
  if (path.empty()) return fail(kUnixErrorDomain, ENOENT, "empty path");
  UniqueFd fd(::open(path[0] == '/' ? "/" : ".", kDirFlags));
  if (!fd) {
    const int e = errno;
    return std::unexpected(unixError(e, fmt::format("failed to open {}", path), fmt::format("open({})", path)));
  }
  const int flags = kDirFlags | (noFollow ? O_NOFOLLOW : 0);
  std::size_t pos = 0;
  while (pos < path.size()) {
    const std::size_t slash = path.find('/', pos);
    // "/a//b/" splits into "", "a", "" and "b", and the empty pieces are skipped. path.substr(0,
    // end) is the path up to the current piece, as the error texts need it.
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    const std::string component = path.substr(pos, end - pos);
    pos = end + 1;
    if (component.empty() || component == ".") continue;
    UniqueFd next(::openat(fd.get(), component.c_str(), flags));
    // Only a component missing at this first open gets a mode and perhaps an owner below; a folder
    // found here keeps its own.
    if (!next && errno == ENOENT && create) {
      // EEXIST is accepted because another process may have made the folder since the failed open.
      // The second openat then decides, and with O_NOFOLLOW it still refuses a link.
      if (::mkdirat(fd.get(), component.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        const int e = errno;
        return std::unexpected(
            unixError(e, fmt::format("failed to make directory {}", path.substr(0, end)),
                      fmt::format("mkdir({})", path.substr(0, end))));
      }
      next.reset(::openat(fd.get(), component.c_str(), flags));
      if (next) {
        // Whatever the umask; and the owner on the folder just opened, never by name.
        if (::fchmod(next.get(), kFolderMode) != 0) {
          const int e = errno;
          return std::unexpected(unixError(e, fmt::format("failed to change the mode of {}", path.substr(0, end)),
                                           fmt::format("fchmod({})", path.substr(0, end))));
        }
        if (setOwner) {
          if (auto owned = FileOwner::give(next.get(), uid, gid, path.substr(0, end)); !owned) {
            return std::unexpected(owned.error());
          }
        }
      }
    }
    if (!next) {
      const int e = errno;
      return std::unexpected(unixError(e, fmt::format("failed to open directory {}", path.substr(0, end)),
                                       fmt::format("openat({})", path.substr(0, end))));
    }
    fd = std::move(next);
  }
  return fd;
}

}  // namespace

bool NoFollowPath::mustNotFollowLinksFor(uid_t targetUID) { return ::geteuid() != targetUID; }

Result<UniqueFd> NoFollowPath::openDirectory(const std::string& path, bool noFollow) {
  // The zero ids are unused: with create false no folder is made, so none is given an owner.
  return walk(path, noFollow, false, false, 0, 0);
}

Result<UniqueFd> NoFollowPath::openOrCreateDirectory(const std::string& path, bool noFollow, bool setOwner, uid_t uid,
                                                gid_t gid) {
  return walk(path, noFollow, true, setOwner, uid, gid);
}

}  // namespace vog
