#include "engine/RegularFileOpener.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace vog {

Result<UniqueFd> RegularFileOpener::open(const std::string& path, const struct stat& lstatResult) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  // It changes nothing for reads of a regular file.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    const int e = errno;
    // A file that another program holds is tried again, and its caller
    // says so once rather than at every try.
    const bool held = e == EAGAIN || e == EWOULDBLOCK;
    return fail(unixError(e, fmt::format("failed to open {}", path), held ? "" : fmt::format("open({})", path)));
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) {
    const int e = errno;
    return fail(unixError(e, fmt::format("failed to stat {}", path), fmt::format("fstat({})", path)));
  }
  if (!S_ISREG(st.st_mode) || st.st_dev != lstatResult.st_dev || st.st_ino != lstatResult.st_ino) {
    return fail(errorDomain(), kReplaced, fmt::format("{} is no longer the regular file that was scanned", path));
  }
  return file;
}

}  // namespace vog
