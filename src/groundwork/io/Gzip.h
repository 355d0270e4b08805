// The gzip coding of stored chunks and trees: deflate at level 6 (zlib's
// default) in the gzip wrapper with zlib's header (no name, no time stamp,
// OS Unix). Compressed with libdeflate, which is several times faster than
// zlib at the same level; its bytes differ from zlib's but are the same for
// the same input, and any gzip reader takes them. The compressed bytes are
// hashed and encrypted, so a chunk's key depends on the compressor. Inflating
// stays with zlib (it takes zlib streams too). Callable from any thread.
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
