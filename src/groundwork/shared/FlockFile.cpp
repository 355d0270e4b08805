/*
 * Opens or creates the lock file and asks for an exclusive flock without waiting, then gives up
 * the descriptor so that the lock outlives the call.
 */
#include "groundwork/shared/FlockFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "groundwork/shared/FileManagerAdditions.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UniqueFd.h"

namespace vog {

Result<void> FlockFile::acquire(const std::string& path) {
  VOG_TRYV(FileManagerAdditions::ensureParentPathExistsForPath(path));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    int e = errno;
    return fail(unixError(e, fmt::format("failed to open lock file {}", path), fmt::format("open({})", path)));
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Saved before fd.reset(), because closing the descriptor may overwrite errno.
    int e = errno;
    fd.reset();
    if (e == EWOULDBLOCK) {
      LogError("flock({}) error {}: {}", path, e, std::strerror(e));
      // A second acquire in this same process ends here too, since a flock belongs to the open
      // file description and not to the process.
      return fail(kFlockFileErrorDomain, kLockInUse,
                  fmt::format("failed to lock {} because it was in use: {}", path, std::strerror(e)));
    }
    return fail(unixError(e, fmt::format("failed to lock {}", path), fmt::format("flock({})", path)));
  }
  // Deliberately left open: closing the descriptor would release the lock.
  fd.release();
  return {};
}

}  // namespace vog
