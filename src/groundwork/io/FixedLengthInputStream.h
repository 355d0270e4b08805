// Delivers at most a fixed number of bytes of an underlying buffered stream,
// then reports the end. Not thread-safe.
#pragma once
#include <memory>

#include "groundwork/io/BufferedInputStream.h"

namespace vog {

class FixedLengthInputStream : public InputStream {
 public:
  FixedLengthInputStream(std::unique_ptr<BufferedInputStream> underlying, std::uint64_t length)
      : owned_(std::move(underlying)), is_(owned_.get()), length_(length) {}
  // Borrows the underlying stream; the caller keeps it alive.
  FixedLengthInputStream(BufferedInputStream& underlying, std::uint64_t length)
      : is_(&underlying), length_(length) {}

  [[nodiscard]] Result<std::int64_t> read(std::uint8_t* buf, std::uint64_t len) override;
  std::string description() const override;

 private:
  std::unique_ptr<BufferedInputStream> owned_;
  BufferedInputStream* is_;
  std::uint64_t length_;
  std::uint64_t totalReceived_ = 0;
};

}  // namespace vog
