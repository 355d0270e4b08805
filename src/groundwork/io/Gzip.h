// The gzip coding of stored chunks and trees: deflate at level 6 (zlib's
// default) in the gzip wrapper with zlib's header (no name, no time stamp,
// OS Unix). Data that deflate would not shrink (random bytes, media, archives)
// is written in stored deflate blocks instead, which any gzip reader takes
// alike: what decides is a fast deflate of samples of the data itself, so the
// output stays a function of the input alone. Compressed with libdeflate, which is several times faster than
// zlib at the same level; its bytes differ from zlib's but are the same for
// the same input, and any gzip reader takes them. The compressed bytes are
// hashed and encrypted, so a chunk's key depends on the compressor. Inflating
// stays with zlib (it takes zlib streams too). Callable from any thread.
#pragma once
#include <span>
#include <string_view>

#include "groundwork/shared/ByteBuffer.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Error.h"

namespace vog {

class Gzip {
 public:
  static constexpr std::string_view kGunzipErrorDomain = "GunzipErrorDomain";

  // The gzip form; empty input gives empty output (not a gzip stream).
  [[nodiscard]] static Result<Bytes> gzipDeflate(std::span<const std::uint8_t> data);
  // The same bytes in a buffer that is neither zero-filled first nor copied
  // after, for callers that only pass them on.
  [[nodiscard]] static Result<ByteBuffer> gzipDeflateToBuffer(std::span<const std::uint8_t> data);
  // Whether deflate at a fast level saves under 3% on samples of the data
  // (all of it up to 64 KiB, else four 16 KiB pieces spread over it).
  static bool looksIncompressible(std::span<const std::uint8_t> data);
  // Decompresses a gzip or zlib stream; bytes after its end are ignored and
  // a stream that stops early fails. Empty input gives empty output.
  [[nodiscard]] static Result<Bytes> gzipInflate(std::span<const std::uint8_t> data);
};

}  // namespace vog
