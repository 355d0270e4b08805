// Decodes an HTTP body sent with chunked transfer coding, as a stream. The
// body ends at the zero-size chunk; trailer lines after it are not read. A
// body that ends inside a chunk is an error (code -4), never a short body.
// Not thread-safe.
#pragma once
#include <memory>
#include <string_view>

#include "groundwork/io/BufferedInputStream.h"

namespace vog {

class ChunkedInputStream : public InputStream {
 public:
  static constexpr std::string_view errorDomain() { return "StreamErrorDomain"; }
  static constexpr std::uint64_t kMaxLineLength = 1024;

  explicit ChunkedInputStream(std::unique_ptr<BufferedInputStream> underlying)
      : owned_(std::move(underlying)), is_(owned_.get()) {}
  // Borrows the underlying stream; the caller keeps it alive.
  explicit ChunkedInputStream(BufferedInputStream& underlying) : is_(&underlying) {}

  [[nodiscard]] Result<std::int64_t> read(std::uint8_t* buf, std::uint64_t len) override;
  std::string description() const override;

 private:
  std::unique_ptr<BufferedInputStream> owned_;
  BufferedInputStream* is_;
  std::uint64_t chunkLength_ = 0;
  std::uint64_t chunkReceived_ = 0;
  bool ended_ = false;
};

}  // namespace vog
