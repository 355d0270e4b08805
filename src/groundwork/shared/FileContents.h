// FileContents reads a small file whole (a record, a configuration, a
// /proc or /etc text) in one place: the open, the read loop with its EINTR
// retry, and the close on every path. It reports which step failed and the
// errno, so that each caller words its own error as before. Stateless;
// callable from any thread.
#pragma once
#include <cstddef>
#include <expected>
#include <limits>
#include <string>

namespace vog {

class FileContents {
 public:
  enum class Step { Open, Stat, Read, NotRegular };
  struct Failure {
    Step step;
    int err;  // errno; 0 for NotRegular
  };
  struct Options {
    // Opened without blocking, so a FIFO put in a file's place cannot stall.
    bool nonBlocking = false;
    // Anything but a regular file fails with NotRegular.
    bool regularOnly = false;
  };
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

  // The first `limit` bytes of the file (all of it when it is shorter).
  static std::expected<std::string, Failure> readFile(const std::string& path, std::size_t limit,
                                                      Options options);
  static std::expected<std::string, Failure> readFile(const std::string& path, std::size_t limit = kNoLimit) {
    return readFile(path, limit, Options());
  }
};

}  // namespace vog
