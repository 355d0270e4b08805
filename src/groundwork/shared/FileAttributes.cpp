/*
 * Reads the creation time of an item and applies ownership, mode and times to a path. Capture
 * combines two records: the caller's stat result decides whether the item is a link, and a fresh
 * statx supplies the birth time and the folder test. The appliers do not depend on one another,
 * and those for values Linux lacks report success, so a caller can run them all alike. Failed
 * system calls in the appliers come back as Unix errors.
 */
#include "groundwork/shared/FileAttributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/UniqueFd.h"

namespace vog {

// A failure turns into default values: zero times and targetExists true. The cause has already
// been logged by createWithPath.
Result<FileAttributes> FileAttributes::create(const std::string& path, const struct stat& st) {
  auto attributes = createWithPath(path, st);
  if (!attributes) return FileAttributes();
  return attributes;
}

Result<FileAttributes> FileAttributes::createWithPath(const std::string& path, const struct stat& st) {
  FileAttributes attributes;
  // The item's own record; the birth time stands in for the creation date.
  struct statx stx {};
  // AT_SYMLINK_NOFOLLOW makes the record that of a link itself, not of its target.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME, &stx) != 0) {
    const int e = errno;
    const std::string text = fmt::format("{}: {}", path, std::strerror(e));
    LogError("{}", text);
    return fail(errorDomain(), ErrorCode::General,
                fmt::format("[FileAttributes attributesOfItemAtPath:{}]: {}", path, text));
  }
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    // stat follows the link, so ENOENT means that the target is missing. Other failures, such as a
    // denied folder, do not count as missing and the capture goes on.
    if (::stat(path.c_str(), &target) != 0 && errno == ENOENT) {
      attributes.targetExists_ = false;
      return attributes;
    }
  }
  // The returned mask tells whether the file system supplied a birth time; without the bit the
  // fields stay 0.
  if (stx.stx_mask & STATX_BTIME) {
    attributes.createTime_sec_ = stx.stx_btime.tv_sec;
    attributes.createTime_nsec_ = stx.stx_btime.tv_nsec;
  }
  // Linux keeps no Finder information: flags stay 0; a folder has empty type
  // and creator as it always would, other items none.
  if (S_ISDIR(stx.stx_mode)) {
    attributes.finderFileType_ = std::string();
    attributes.finderFileCreator_ = std::string();
  }
  return attributes;
}

Result<void> FileAttributes::applyFinderFileType(const std::optional<std::string>& type,
                                                 const std::optional<std::string>& creator, const std::string&) {
  for (const auto* s : {&type, &creator}) {
    // Both strings must be present and four bytes long; otherwise the first that fails is logged.
    // The result is success either way.
    if (!*s || (*s)->size() != 4) {
      LogTrace("not applying finder file type '{}': invalid length (must be 4 characters)", s->value_or(""));
      return {};
    }
  }
  return {};
}

Result<void> FileAttributes::applyFlags(std::int64_t flags, const std::string& path) {
  LogTrace("chflags({}, {})", path, flags);
  return {};
}

Result<void> FileAttributes::applyFinderFlags(std::int32_t, const std::string&, bool) { return {}; }
Result<void> FileAttributes::applyExtendedFinderFlags(std::int32_t, const std::string&, bool) { return {}; }
Result<void> FileAttributes::applyFileExtensionHidden(bool, const std::string&) { return {}; }
Result<void> FileAttributes::applyCreateTime(std::int64_t, std::int64_t, const std::string&) { return {}; }

Result<void> FileAttributes::applyUID(std::int32_t uid, std::int32_t gid, const std::string& path) {
  LogDebug("chown({}, {}, {})", path, uid, gid);
  // lchown changes a link itself rather than its target. An id of -1 converts to the value that
  // tells the kernel to leave that id as it is.
  if (::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    const int e = errno;
    return fail(unixError(e, fmt::format("error changing ownership of {}", path), fmt::format("lchown({})", path)));
  }
  LogDebug("lchown({}, {}, {}); euid={}", path, uid, gid, ::geteuid());
  return {};
}

// Folders are changed by path; other items are opened first and changed through the descriptor, so
// the item that was opened is the one changed.
Result<void> FileAttributes::applyMode(std::int32_t mode, const std::string& path, bool isDirectory) {
  if (isDirectory) {
    LogDebug("chmod({}, 0{:6o})", path, mode);
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      const int e = errno;
      return fail(unixError(e, fmt::format("failed to set permissions on {}", path),
                            fmt::format("chmod({}, {})", path, mode)));
    }
    return {};
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {};  // Linux links have no mode of their own
  // Opened without following a final link and without blocking on a FIFO.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int e = errno;
    return fail(unixError(e, fmt::format("failed to open {}", path), fmt::format("open({})", path)));
  }
  LogDebug("fchmod({}, 0{:6o})", path, mode);
  const int rc = ::fchmod(fd.get(), static_cast<mode_t>(mode));
  const int e = errno;
  if (rc != 0) return fail(unixError(e, fmt::format("failed to set permissions on {}", path), fmt::format("fchmod({})", path)));
  return {};
}

Result<void> FileAttributes::applyMTime(std::int64_t sec, std::int64_t nsec, const std::string& path) {
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(sec);
  // Access and modification time get the same value. utimes takes microseconds, so the rest is cut
  // off: 123456789 ns becomes 123456 us.
  times[0].tv_usec = times[1].tv_usec = static_cast<suseconds_t>(nsec / 1000);
  if (::utimes(path.c_str(), times) != 0) {
    const int e = errno;
    return fail(unixError(e, fmt::format("failed to set timestamps on {}", path), fmt::format("utimes({})", path)));
  }
  return {};
}

}  // namespace vog
