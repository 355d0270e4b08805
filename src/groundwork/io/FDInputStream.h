// An InputStream over a file descriptor that stays the caller's: the stream
// never closes it. Optionally bounded to a byte range, and optionally with a
// time-out (whole seconds, waited with poll) on each wait for data. Not
// thread-safe.
#pragma once
#include <string>

#include "groundwork/io/InputStream.h"

namespace vog {

class FDInputStream : public InputStream {
 public:
  FDInputStream(int fd, std::string label) : FDInputStream(fd, 0, std::move(label)) {}
  // Reads from the descriptor's current position without limit.
  FDInputStream(int fd, int timeoutSeconds, std::string label);
  // The first read seeks to offset; the stream ends after length bytes.
  FDInputStream(int fd, std::uint64_t offset, std::uint64_t length, std::string label);

  [[nodiscard]] Result<std::int64_t> read(std::uint8_t* buf, std::uint64_t len) override;
  std::string description() const override;
  std::uint64_t totalBytesRead() const { return totalBytesRead_; }

 private:
  int fd_;
  std::uint64_t offset_ = 0;
  std::uint64_t length_ = 0;
  std::string label_;
  bool seekNeeded_ = false;
  bool hasLength_ = false;
  int timeoutSeconds_ = 0;
  std::uint64_t totalBytesRead_ = 0;
};

}  // namespace vog
