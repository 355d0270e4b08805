// The source side of the system's own byte streams: every reader of files,
// descriptors, memory and other streams implements this. Streams are
// synchronous and blocking; an instance is used by one thread at a time.
#pragma once
#include <cstdint>
#include <string>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class InputStream {
 public:
  virtual ~InputStream() = default;

  // Places between 1 and len bytes into buf and returns their count; 0 means
  // the end of the stream. A short count says nothing about the end.
  [[nodiscard]] virtual Result<std::int64_t> read(std::uint8_t* buf, std::uint64_t len) = 0;

  // All remaining bytes (InputStreams::slurp unless a stream knows better).
  [[nodiscard]] virtual Result<Bytes> slurp();

  // Short text naming the stream, used inside error descriptions.
  virtual std::string description() const = 0;
};

}  // namespace vog
