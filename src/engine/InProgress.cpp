/*
 * Builds the paths of the in-progress folders, counts what is in them and deletes them. The path
 * methods only join text, so the removal method checks both identifiers before it builds a path
 * and hands it to removeTree. Counting and bulk removal log their failures, while removeTree
 * returns them to its caller.
 */
#include "engine/InProgress.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "destinations/UUIDShape.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/UserLibrary.h"

namespace vog {

bool InProgress::isSafeComponent(std::string_view c) { return UUIDShape::isUUID(c); }

std::string InProgress::inProgressDirForTargetUUID(const std::string& targetUUID, const std::string& computerUUID) {
  return fmt::format("{}/{}/{}/inprogress", UserLibrary::vogCachePath(), targetUUID, computerUUID);
}

std::string InProgress::bucketInProgressDir(const std::string& targetUUID, const std::string& computerUUID,
                                            const std::string& bucketUUID) {
  return fmt::format("{}/{}", inProgressDirForTargetUUID(targetUUID, computerUUID), bucketUUID);
}

std::uint64_t InProgress::countOfInProgressBucketCommittersForTargetUUID(const std::string& targetUUID,
                                                                         const std::string& computerUUID) {
  const std::string dir = inProgressDirForTargetUUID(targetUUID, computerUUID);
  struct stat st;
  // lstat does not follow links, so a link to a folder counts as 0 just like a missing folder, and
  // neither is logged.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  std::error_code ec;
  std::uint64_t count = 0;
  // Every entry counts, files as well as folders. A failure to open or advance sets ec and ends
  // the loop; the partial count is then dropped for 0.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++count;
  if (ec) {
    LogError("error getting contents of {}: {}", dir, ec.message());
    return 0;
  }
  return count;
}

Result<void> InProgress::removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // removes links themselves, never what they point at
  // Entries deleted before the error stay deleted, so a failed call can leave part of the tree.
  if (ec) return fail(kUnixErrorDomain, ec.value(), ec.message());
  return {};
}

void InProgress::removeAllBucketCommitterInProgressDirsForTargetUUID(const std::string& targetUUID,
                                                                     const std::string& computerUUID) {
  // Must come before the path is built, because what it names is deleted with its contents.
  if (!isSafeComponent(targetUUID) || !isSafeComponent(computerUUID)) {
    LogError("refusing to remove the inprogress dir of target {} computer {}: not a plain name", targetUUID,
             computerUUID);
    return;
  }
  const std::string dir = inProgressDirForTargetUUID(targetUUID, computerUUID);
  struct stat st;
  // Returns early so that the usual case of no leftover folder logs nothing. A link in its place
  // is found here and removed itself, leaving its target alone.
  if (::lstat(dir.c_str(), &st) != 0) return;
  LogDebug("deleting inprogress dir {}", dir);
  if (auto removed = removeTree(dir); !removed) LogError("error removing {}: {}", dir, removed.error().description());
}

}  // namespace vog
