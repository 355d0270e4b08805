// The sink side of the system's own byte streams. A write may take fewer
// bytes than offered; BufferedOutputStream::writeFully loops until all are
// taken. Streams are synchronous; an instance is used by one thread at a time.
#pragma once
#include <cstdint>
#include <string>

#include "groundwork/shared/Error.h"

namespace vog {

class OutputStream {
 public:
  virtual ~OutputStream() = default;

  // Takes up to len bytes and returns how many it took.
  [[nodiscard]] virtual Result<std::int64_t> write(const std::uint8_t* buf, std::uint64_t len) = 0;

  // Total bytes taken so far.
  virtual std::uint64_t bytesWritten() const = 0;

  virtual std::string description() const = 0;
};

}  // namespace vog
