/*
 * Reads a file through one descriptor up to a byte limit, checking its type on that same open file
 * when asked, and returns either the bytes or the failed step with its errno.
 */
#include "groundwork/shared/FileContents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "groundwork/shared/UniqueFd.h"

namespace vog {

std::expected<std::string, FileContents::Failure> FileContents::readFile(const std::string& path, std::size_t limit,
                                                                         Options options) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (options.nonBlocking ? O_NONBLOCK : 0)));
  if (!fd) return std::unexpected(Failure{Step::Open, errno});
  std::string text;
  struct stat st {};
  // Without regularOnly a failed fstat costs only the size hint, so reading goes on.
  if (::fstat(fd.get(), &st) != 0) {
    if (options.regularOnly) return std::unexpected(Failure{Step::Stat, errno});
  } else {
    if (options.regularOnly && !S_ISREG(st.st_mode)) return std::unexpected(Failure{Step::NotRegular, 0});
    // The size is a hint (/proc files report 0); the loop reads to the end.
    if (st.st_size > 0) text.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
  }
  char buf[16384];
  while (text.size() < limit) {
    // Asking for no more than what is left keeps the limit exact: with 20000, a full first read of
    // 16384 leaves at most 3616.
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Failure{Step::Read, errno});
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace vog
