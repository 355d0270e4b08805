/*
 * Writes a file through a descriptor that open creates on demand. write and seekTo both call open
 * first, so callers need not, and an open or ownership failure comes back from whichever call came
 * first. bytesWritten_ counts over the stream's whole life, across close and reopening.
 */
#include "groundwork/io/FileOutputStream.h"

#include "groundwork/shared/FileOwner.h"
#include "groundwork/shared/Try.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vog {

FileOutputStream::FileOutputStream(std::string path, bool append) : path_(std::move(path)), append_(append) {}

FileOutputStream::FileOutputStream(std::string path, uid_t targetUID, gid_t targetGID, bool append)
    : path_(std::move(path)), targetUID_(targetUID), targetGID_(targetGID), append_(append) {}

std::string FileOutputStream::description() const { return fmt::format("<FileOutputStream: path={}>", path_); }

Result<void> FileOutputStream::open() {
  // Makes repeated calls harmless: an open file is neither truncated nor given its owner again.
  if (fd_) return {};
  // Since close empties fd_, a later write comes through here again, and without append_ that
  // empties the file.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append_ ? O_APPEND : O_TRUNC);
  int fd;
  do {
    fd = ::open(path_.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    return std::unexpected(unixError(e, fmt::format("failed to open {}", path_), fmt::format("open({})", path_)));
  }
  fd_.reset(fd);
  // Set together by the second constructor; without them the file keeps the owner it has.
  if (targetUID_ && targetGID_) {
    if (auto owned = FileOwner::give(fd_.get(), *targetUID_, *targetGID_, path_); !owned) {
      // Closed again, so that no later write lands in a file left with the
      // wrong owner: the next one tries the open and the owner anew.
      fd_.reset();
      return std::unexpected(owned.error());
    }
  }
  return {};
}

Result<std::int64_t> FileOutputStream::write(const std::uint8_t* buf, std::uint64_t len) {
  VOG_TRYV(open());
  // May write less than len; the result tells the caller how much was taken.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, SSIZE_MAX));
  ssize_t w;
  do {
    w = ::write(fd_.get(), buf, n);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    const int e = errno;
    return std::unexpected(unixError(e, fmt::format("error writing to {}", path_), fmt::format("write({})", path_)));
  }
  bytesWritten_ += static_cast<std::uint64_t>(w);
  return static_cast<std::int64_t>(w);
}

// In append mode the system moves to the end before each write, so a seek does not change where
// bytes land.
Result<void> FileOutputStream::seekTo(std::uint64_t offset) {
  VOG_TRYV(open());
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    // When the range check fails lseek has not run, so errno says nothing about this call.
    const int e = offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ? EINVAL : errno;
    return std::unexpected(unixError(e, fmt::format("failed to seek to {} in {}", offset, path_),
                                     fmt::format("lseek({}, {})", path_, offset)));
  }
  return {};
}

void FileOutputStream::close() { fd_.reset(); }

}  // namespace vog
