/*
 * Creates parent folders, touches files and makes temporary folders, with an owner where the
 * caller gives one. The folder and touch calls hand over to two helpers, createWithAncestors and
 * touch, whose setOwner flag says whether the ids are to be applied; without it they are passed as
 * 0. A path that already exists keeps its owner.
 */
#include "groundwork/shared/FileManagerAdditions.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "groundwork/shared/FileOwner.h"
#include "groundwork/shared/NoFollowPath.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UniqueFd.h"

namespace vog {

namespace {

constexpr mode_t kFileMode = 0600;

// Works on the text alone and ignores trailing and doubled slashes: "/a//b/" gives "/a", "/a"
// gives "/", and a bare name gives ".".
std::string parentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  p.resize(slash);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// lstat makes a symbolic link count as existing even when its target does not. An error of another
// kind than a missing path also reads as false.
bool existsAt(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates the folder and its missing ancestors, each 0700 and, when asked,
// given the owner, working down from descriptors: when the folders belong to
// another user than this process, no link in the path is followed.
Result<void> createWithAncestors(const std::string& dir, bool setOwner, uid_t uid, gid_t gid) {
  if (existsAt(dir)) return {};
  // The uid is consulted only when an owner is to be set.
  const bool noFollow = setOwner && NoFollowPath::mustNotFollowLinksFor(uid);
  VOG_TRYV(NoFollowPath::openOrCreateDirectory(dir, noFollow, setOwner, uid, gid));
  return {};
}

Result<void> touch(const std::string& path, bool setOwner, uid_t uid, gid_t gid) {
  // Two rounds let a file that appears between the check and the exclusive open be touched in the
  // second round. If it vanishes and reappears again, the call ends with EEXIST.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (existsAt(path)) {
      // Whole seconds, as the time stamps have always been set.
      timespec now[2];
      now[0].tv_sec = now[1].tv_sec = ::time(nullptr);
      now[0].tv_nsec = now[1].tv_nsec = 0;
      if (::utimensat(AT_FDCWD, path.c_str(), now, AT_SYMLINK_NOFOLLOW) != 0) {
        const int e = errno;
        return std::unexpected(
            unixError(e, fmt::format("failed to change timestamps of {}", path), fmt::format("utimes({})", path)));
      }
      return {};
    }
    // O_EXCL makes sure that this call created the file, so the owner below is given to a new file
    // and never to one that was already there.
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!fd) {
      const int e = errno;
      if (e == EEXIST) continue;  // appeared meanwhile: touch it instead
      return std::unexpected(unixError(e, fmt::format("failed to open {}", path), fmt::format("open({})", path)));
    }
    if (setOwner) VOG_TRYV(FileOwner::give(fd.get(), uid, gid, path));
    return {};
  }
  return fail(kUnixErrorDomain, EEXIST, fmt::format("failed to open {}: File exists", path));
}

}  // namespace

Result<void> FileManagerAdditions::ensureParentPathExistsForPath(const std::string& path) {
  const std::string parent = parentOf(path);
  struct stat st;
  // stat, unlike existsAt, follows a link, so a link to a folder is accepted as the parent.
  if (::stat(parent.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(kFileErrorDomain, ErrorCode::General,
                fmt::format("parent path {} exists and is not a directory", parent));
  }
  return createWithAncestors(parent, false, 0, 0);
}

Result<void> FileManagerAdditions::ensureParentPathExistsForPath(const std::string& path, uid_t targetUID,
                                                                 gid_t targetGID) {
  const std::string parent = parentOf(path);
  if (existsAt(parent)) return {};
  return createDirectoryAtPath(parent, targetUID, targetGID);
}

Result<void> FileManagerAdditions::createDirectoryAtPath(const std::string& path, uid_t targetUID, gid_t targetGID) {
  return createWithAncestors(path, true, targetUID, targetGID);
}

Result<void> FileManagerAdditions::touchFileAtPath(const std::string& path) { return touch(path, false, 0, 0); }

Result<void> FileManagerAdditions::touchFileAtPath(const std::string& path, uid_t targetUID, gid_t targetGID) {
  return touch(path, true, targetUID, targetGID);
}

Result<std::string> FileManagerAdditions::createUniqueTempDirectoryWithTemplate(const std::string& pathTemplate) {
  std::string buf = pathTemplate;
  // mkdtemp writes the chosen name over the X characters in place, so it works on a copy and the
  // copy is returned.
  if (::mkdtemp(buf.data()) == nullptr) {
    const int e = errno;
    return std::unexpected(unixError(e, fmt::format("failed to make temporary directory with template {}", pathTemplate),
                                     fmt::format("mkdtemp({})", pathTemplate)));
  }
  return buf;
}

}  // namespace vog
