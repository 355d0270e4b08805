// An OutputStream over a file descriptor that stays the caller's: the stream
// never closes it. One write(2) per call. Not thread-safe.
#pragma once
#include "groundwork/io/OutputStream.h"

namespace vog {

class FDOutputStream : public OutputStream {
 public:
  explicit FDOutputStream(int fd) : fd_(fd) {}

  [[nodiscard]] Result<std::int64_t> write(const std::uint8_t* buf, std::uint64_t len) override;
  std::uint64_t bytesWritten() const override { return bytesWritten_; }
  std::string description() const override;

 private:
  int fd_;
  std::uint64_t bytesWritten_ = 0;
};

}  // namespace vog
