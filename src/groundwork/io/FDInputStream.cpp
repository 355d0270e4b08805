/*
 * Reads from a borrowed descriptor in steps: seek once if a range was given, cut the request to
 * what is left of the range, wait with poll, then read. totalBytesRead_ both reports progress and
 * enforces the range's end. A call may return fewer bytes than asked for, and 0 marks the end.
 */
#include "groundwork/io/FDInputStream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "groundwork/shared/Log.h"

namespace vog {

FDInputStream::FDInputStream(int fd, int timeoutSeconds, std::string label)
    : fd_(fd), label_(std::move(label)), timeoutSeconds_(timeoutSeconds) {}

FDInputStream::FDInputStream(int fd, std::uint64_t offset, std::uint64_t length, std::string label)
    : fd_(fd), offset_(offset), length_(length), label_(std::move(label)), seekNeeded_(true), hasLength_(true) {}

std::string FDInputStream::description() const {
  std::string d = fmt::format("<FDInputStream fd={}", fd_);
  if (hasLength_) d += fmt::format(" offset={} length={}", offset_, length_);
  if (!label_.empty()) d += " " + label_;
  return d;
}

Result<std::int64_t> FDInputStream::read(std::uint8_t* buf, std::uint64_t len) {
  if (seekNeeded_) {
    // An offset beyond off_t would turn negative in the cast, so it is refused before lseek.
    if (offset_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::lseek(fd_, static_cast<off_t>(offset_), SEEK_SET) < 0) {
      const int e = errno ? errno : EINVAL;
      LogError("lseek({}) error {}: {}", fd_, e, std::strerror(e));
      return std::unexpected(
          unixError(e, fmt::format("failed to seek to {} in file descriptor {}", offset_, fd_)));
    }
    // Cleared only after success, so a read after a failed seek tries the seek again.
    seekNeeded_ = false;
  }
  if (hasLength_) {
    if (totalBytesRead_ >= length_) return 0;
    // With length 100 and 90 bytes already read, a request for 50 becomes 10.
    len = std::min(len, length_ - totalBytesRead_);
  }
  len = std::min<std::uint64_t>(len, SSIZE_MAX);
  // Returns before poll, so an empty request never waits.
  if (len == 0) return 0;

  // Wait for data (or an exceptional condition) so a silent peer can time out.
  pollfd p{fd_, POLLIN | POLLPRI, 0};
  // poll takes -1 as no time limit, which a time-out of 0 or less selects.
  const int timeoutMs = timeoutSeconds_ > 0 ? timeoutSeconds_ * 1000 : -1;
  int ready;
  do {
    // A signal restarts the wait with the full time-out.
    ready = ::poll(&p, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) {
    const int e = errno;
    LogError("poll on {} (fd={}) error {}: {}", label_, fd_, e, std::strerror(e));
    return std::unexpected(unixError(e, "poll"));
  }
  if (ready == 0) return fail("InputStreamErrorDomain", ErrorCode::Timeout, "read timeout");

  ssize_t n;
  do {
    n = ::read(fd_, buf, static_cast<std::size_t>(len));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int e = errno;
    LogError("read from {} (fd={}) error {}: {}", label_, fd_, e, std::strerror(e));
    return std::unexpected(unixError(e, fmt::format("failed to read from {}", label_)));
  }
  totalBytesRead_ += static_cast<std::uint64_t>(n);
  return static_cast<std::int64_t>(n);
}

}  // namespace vog
