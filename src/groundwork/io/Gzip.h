// The gzip coding of stored chunks and trees: zlib deflate with the gzip
// wrapper (window bits 31), default level, memory level 8, default strategy.
// The compressed bytes are hashed and encrypted, so these parameters are
// part of the stored format. Stateless; callable from any thread.
#pragma once
#include <span>
#include <string_view>

#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class Gzip {
 public:
  static constexpr std::string_view kGunzipErrorDomain = "GunzipErrorDomain";

  // The gzip form; empty input gives empty output (not a gzip stream).
  [[nodiscard]] static Result<Bytes> gzipDeflate(std::span<const std::uint8_t> data);
  // Decompresses a gzip or zlib stream; bytes after its end are ignored and
  // a stream that stops early fails. Empty input gives empty output.
  [[nodiscard]] static Result<Bytes> gzipInflate(std::span<const std::uint8_t> data);
};

}  // namespace vog
