#include "groundwork/io/Gzip.h"

#include <limits>

#include <zlib.h>

#include "groundwork/shared/Log.h"

namespace vog {

namespace {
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

Result<Bytes> Gzip::gzipDeflate(std::span<const std::uint8_t> data) {
  if (data.empty()) return Bytes();
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail(kGunzipErrorDomain, ErrorCode::General, "deflateInit2 failed");
  }
  // deflateBound gives room for the whole output, so one call finishes and
  // the buffer is never copied while growing. The bytes do not depend on the
  // output buffer's size.
  Bytes out(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = const_cast<Bytef*>(data.data());
  std::size_t inLeft = data.size();
  int r = Z_OK;
  while (r == Z_OK || r == Z_BUF_ERROR) {
    const uInt inChunk = static_cast<uInt>(std::min<std::size_t>(inLeft, std::numeric_limits<uInt>::max()));
    zs.avail_in = inChunk;
    inLeft -= inChunk;
    if (zs.total_out == out.size()) out.resize(out.size() + 16384);
    zs.next_out = out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - zs.total_out, std::numeric_limits<uInt>::max()));
    r = deflate(&zs, inLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
    inLeft += zs.avail_in;
  }
  const std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (r != Z_STREAM_END) return fail(kGunzipErrorDomain, ErrorCode::General, "deflate failed");
  out.resize(produced);
  return out;
}

Result<Bytes> Gzip::gzipInflate(std::span<const std::uint8_t> data) {
  if (data.empty()) return Bytes();
  const std::size_t n = data.size();
  Bytes out(n + n / 2);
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
