/*
 * Reads a range of a regular file. The first read opens the path, checks the file type and seeks;
 * later reads go straight to the descriptor. offset_ moves forward with each read, so it is both
 * the position and, against endOffset_, the measure of what remains.
 */
#include "groundwork/io/FileInputStream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"

namespace vog {

// The end is capped instead of wrapping: offset 10 and length 5 end at 15, while offset 10 and
// kToEnd end at kToEnd.
FileInputStream::FileInputStream(std::string path, std::uint64_t offset, std::uint64_t length)
    : path_(std::move(path)),
      offset_(offset),
      endOffset_(length > kToEnd - offset ? kToEnd : offset + length) {}

FileInputStream::~FileInputStream() { close(); }

std::string FileInputStream::description() const {
  return fmt::format("<FileInputStream: offset={},length={},path={}>", offset_, endOffset_, path_);
}

Result<std::int64_t> FileInputStream::read(std::uint8_t* buf, std::uint64_t len) {
  if (!fd_) {
    int fd;
    do {
      // A named pipe in the file's place would wait for a writer for ever.
      fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int e = errno;
      // A Unix socket cannot be opened at all (ENXIO); it is no file either.
      struct stat st {};
      // A missing file (ENOENT) and a refused link (ELOOP) keep their own error; other failures
      // are checked for a special file.
      if (e != ENOENT && e != ELOOP && ::lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return fail(kUnixErrorDomain, EINVAL, fmt::format("{} is not a regular file", path_));
      }
      return std::unexpected(unixError(e, fmt::format("failed to open {}", path_), fmt::format("open({})", path_)));
    }
    fd_.reset(fd);
    struct stat st {};
    // Checks the open descriptor, not the path, so the answer holds for the very file being read
    // even if the path is replaced. A named pipe, which O_NONBLOCK lets open at once, is turned
    // away here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      fd_.reset();
      return fail(kUnixErrorDomain, EINVAL, fmt::format("{} is not a regular file", path_));
    }
    LogTrace("opened fd {} ({})", fd, path_);
    if (offset_ != 0) {
      if (offset_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
          ::lseek(fd_.get(), static_cast<off_t>(offset_), SEEK_SET) < 0) {
        const int e = errno ? errno : EINVAL;
        return std::unexpected(unixError(e, fmt::format("failed to seek to {} in {}", offset_, path_),
                                         fmt::format("lseek({}, {})", path_, offset_)));
      }
    }
  }
  // offset_ never passes endOffset_, because each read is capped here, so the difference cannot
  // wrap.
  len = std::min({len, endOffset_ - offset_, static_cast<std::uint64_t>(SSIZE_MAX)});
  if (len == 0) return 0;
  ssize_t n;
  do {
    n = ::read(fd_.get(), buf, static_cast<std::size_t>(len));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int e = errno;
    return std::unexpected(
        unixError(e, fmt::format("failed to read from {}", path_), fmt::format("read({})", path_)));
  }
  offset_ += static_cast<std::uint64_t>(n);
  return static_cast<std::int64_t>(n);
}

// A read after this opens the path again and seeks to offset_, continuing where the last one
// stopped.
void FileInputStream::close() {
  if (fd_) {
    LogTrace("closed fd {} ({})", fd_.get(), path_);
    fd_.reset();
  }
}

}  // namespace vog
