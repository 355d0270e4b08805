/*
 * Passes bytes to a borrowed descriptor, retrying when a signal interrupts. The result may be less
 * than len, so the caller must send the rest.
 */
#include "groundwork/io/FDOutputStream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <unistd.h>

#include <fmt/format.h>

namespace vog {

Result<std::int64_t> FDOutputStream::write(const std::uint8_t* buf, std::uint64_t len) {
  // The count must fit in ssize_t, which write returns.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, SSIZE_MAX));
  ssize_t w;
  do {
    w = ::write(fd_, buf, n);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    const int e = errno;
    return std::unexpected(
        unixError(e, "failed to write to file descriptor", fmt::format("write({})", fd_)));
  }
  bytesWritten_ += static_cast<std::uint64_t>(w);
  return static_cast<std::int64_t>(w);
}

std::string FDOutputStream::description() const { return fmt::format("<FDOutputStream fd={}>", fd_); }

}  // namespace vog
