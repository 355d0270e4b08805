#include "groundwork/io/Gzip.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include <libdeflate.h>
#include <zlib.h>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {
// The deflate level of the stored format: zlib's default.
constexpr int kLevel = 6;
// What decides between deflating and storing: a fast level over samples.
constexpr int kProbeLevel = 1;
constexpr std::size_t kProbeWindow = 16 * 1024;
constexpr std::size_t kProbeWindows = 4;
constexpr std::size_t kMaxStoredBlock = 65535;
// The header zlib writes for this level with the gzip wrapper: no name, no
// time stamp, no extra flags, operating system Unix. Written the same way so
// that only the deflate body depends on the compressor.
constexpr std::array<std::uint8_t, 10> kHeader = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

void putLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

const char* nameOfInflateResult(int r) {
  switch (r) {
    case Z_NEED_DICT: return "Z_NEED_DICT";
    case Z_BUF_ERROR: return "Z_BUF_ERROR";
    case Z_MEM_ERROR: return "Z_MEM_ERROR";
    case Z_DATA_ERROR: return "Z_DATA_ERROR";
    case Z_STREAM_ERROR: return "Z_STREAM_ERROR";
    default: return "inflate error";
  }
}
}  // namespace

bool Gzip::looksIncompressible(std::span<const std::uint8_t> data) {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> prober;
  if (!prober) prober.reset(libdeflate_alloc_compressor(kProbeLevel));
  if (!prober) return false;  // compressing as usual is always right
  constexpr std::size_t kAll = kProbeWindow * kProbeWindows;
  thread_local std::unique_ptr<std::uint8_t[]> scratch;
  thread_local std::size_t scratchSize = 0;
  if (!scratch) {
    scratchSize = libdeflate_deflate_compress_bound(prober.get(), kAll);
    scratch = std::make_unique_for_overwrite<std::uint8_t[]>(scratchSize);
  }
  const std::size_t n = data.size();
  std::size_t in = 0;
  std::size_t out = 0;
  auto probe = [&](std::size_t offset, std::size_t length) {
    in += length;
    out += libdeflate_deflate_compress(prober.get(), data.data() + offset, length, scratch.get(), scratchSize);
  };
  if (n <= kAll) {
    probe(0, n);
  } else {
    // The first and the last window and two between: a chunk that starts
    // with a picture and goes on in text is not taken for a picture.
    for (std::size_t i = 0; i < kProbeWindows; ++i) probe(i * (n - kProbeWindow) / (kProbeWindows - 1), kProbeWindow);
  }
  // Under 3% saved: out > 0.97 * in.
  return out * 100 > in * 97;
}

Result<ByteBuffer> Gzip::gzipDeflateToBuffer(std::span<const std::uint8_t> data) {
  if (data.empty()) return ByteBuffer();
  const std::uint32_t crc = static_cast<std::uint32_t>(libdeflate_crc32(0, data.data(), data.size()));
  auto finish = [&](ByteBuffer& out, std::size_t body) {
    std::uint8_t* trailer = out.data() + kHeader.size() + body;
    putLE32(trailer, crc);
    putLE32(trailer + 4, static_cast<std::uint32_t>(data.size()));  // ISIZE is the length modulo 2^32
    out.setSize(kHeader.size() + body + 8);
  };

  if (looksIncompressible(data)) {
    // Stored blocks of at most 65,535 bytes, each after a byte with BFINAL
    // (set on the last) and BTYPE 00, then LEN and its complement; the
    // stream stays byte-aligned, so every block starts on a byte.
    const std::size_t blocks = (data.size() + kMaxStoredBlock - 1) / kMaxStoredBlock;
    const std::size_t body = data.size() + 5 * blocks;
    ByteBuffer out(kHeader.size() + body + 8);
    std::uint8_t* p = std::copy(kHeader.begin(), kHeader.end(), out.data());
    for (std::size_t offset = 0; offset < data.size(); offset += kMaxStoredBlock) {
      const std::size_t length = std::min(kMaxStoredBlock, data.size() - offset);
      *p++ = offset + length == data.size() ? 1 : 0;
      p[0] = static_cast<std::uint8_t>(length);
      p[1] = static_cast<std::uint8_t>(length >> 8);
      p[2] = static_cast<std::uint8_t>(~length);
      p[3] = static_cast<std::uint8_t>(~length >> 8);
      p = std::copy_n(data.data() + offset, length, p + 4);
    }
    finish(out, body);
    return out;
  }

  // One compressor per thread: allocating one costs more than compressing a
  // small file. It holds no state from one call to the next.
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;
  if (!compressor) compressor.reset(libdeflate_alloc_compressor(kLevel));
  if (!compressor) return fail(kGunzipErrorDomain, ErrorCode::General, "libdeflate_alloc_compressor failed");
  // Compressed straight into the result, which is then cut to size: no
  // buffer is kept per thread, so memory does not grow with the number of
  // threads that compress.
  const std::size_t bound = kHeader.size() + libdeflate_deflate_compress_bound(compressor.get(), data.size()) + 8;
  ByteBuffer out(bound);
  std::copy(kHeader.begin(), kHeader.end(), out.data());
  const std::size_t body = libdeflate_deflate_compress(compressor.get(), data.data(), data.size(),
                                                       out.data() + kHeader.size(), bound - kHeader.size() - 8);
  if (body == 0) return fail(kGunzipErrorDomain, ErrorCode::General, "deflate failed");
  finish(out, body);
  out.shrinkToFit();
  return out;
}

Result<Bytes> Gzip::gzipDeflate(std::span<const std::uint8_t> data) {
  VOG_TRY(out, gzipDeflateToBuffer(data));
  return Bytes(out.data(), out.data() + out.size());
}

Result<Bytes> Gzip::gzipInflate(std::span<const std::uint8_t> data) {
  if (data.empty()) return Bytes();
  const std::size_t n = data.size();
  // A gzip member ends with its inflated size (modulo 2^32): taken as the
  // first size when it is one deflate can reach, so that a small, highly
  // compressed object (a tree) is inflated into one buffer instead of
  // growing and copying it several times. It is only a hint: a wrong one
  // costs a resize, never a wrong result.
  std::size_t first = n + n / 2;
  constexpr std::size_t kMaxDeflateRatio = 1032;
  constexpr std::size_t kMaxHint = 16 << 20;
  if (n >= 18 && data[0] == 0x1f && data[1] == 0x8b) {
    const std::size_t stored = std::size_t{data[n - 4]} | std::size_t{data[n - 3]} << 8 |
                               std::size_t{data[n - 2]} << 16 | std::size_t{data[n - 1]} << 24;
    if (stored > 0 && stored <= kMaxHint && stored / kMaxDeflateRatio <= n) first = stored;
  }
  Bytes out(first);
  z_stream zs{};
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(n, std::numeric_limits<uInt>::max()));
  std::size_t inLeft = n - zs.avail_in;
  if (inflateInit2(&zs, 47) != Z_OK) return fail(kGunzipErrorDomain, ErrorCode::General, "inflateinit2 failed");
  bool ok = false;
  std::size_t produced = 0;
  for (;;) {
    // Grow geometrically: small chunks start at 1.5 times their size, and
    // highly compressed data must not cost a copy per half-input step.
    if (produced == out.size()) out.resize(out.size() + std::max(n / 2, out.size()));
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, std::numeric_limits<uInt>::max()));
    const uInt before = zs.avail_out;
    if (zs.avail_in == 0 && inLeft > 0) {
      zs.avail_in = static_cast<uInt>(std::min<std::size_t>(inLeft, std::numeric_limits<uInt>::max()));
      inLeft -= zs.avail_in;
    }
    const int r = inflate(&zs, Z_SYNC_FLUSH);
    produced += before - zs.avail_out;
    if (r == Z_STREAM_END) {
      ok = true;
      break;
    }
    if (r != Z_OK) {
      LogError("{}", nameOfInflateResult(r));
      break;
    }
  }
  if (inflateEnd(&zs) != Z_OK) return fail(kGunzipErrorDomain, ErrorCode::General, "inflateEnd failed");
  if (!ok) return fail(kGunzipErrorDomain, ErrorCode::General, "inflate failed");
  out.resize(produced);
  return out;
}

}  // namespace vog
