/*
 * Reads compressed bytes into in_ and inflates them straight into the caller's buffer. zs_ keeps
 * the inflate state and the unused input between calls, so more is read only when in_ is used up.
 * Once the compressed stream ends, ended_ makes later reads return 0.
 */
#include "groundwork/io/GunzipInputStream.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "groundwork/shared/Try.h"

namespace vog {

GunzipInputStream::~GunzipInputStream() {
  if (initialized_) inflateEnd(&zs_);
}

std::string GunzipInputStream::description() const {
  return fmt::format("<GunzipInputStream {}>", is_->description());
}

Result<std::int64_t> GunzipInputStream::read(std::uint8_t* buf, std::uint64_t len) {
  if (ended_) return 0;
  if (!initialized_) {
    // 47 is 15 + 32: the largest window, with the gzip or zlib header detected automatically.
    const int r = inflateInit2(&zs_, 47);
    if (r != Z_OK) return fail(errorDomain(), r, fmt::format("inflateInit error {}", r));
    initialized_ = true;
  }
  if (len == 0) return 0;
  const uInt want = static_cast<uInt>(std::min<std::uint64_t>(len, std::numeric_limits<uInt>::max()));
  for (;;) {
    if (zs_.avail_in == 0) {
      VOG_TRY(n, is_->read(in_.data(), in_.size()));
      // The underlying end inside the compressed stream: a truncated stream
      // must not pass for a complete one.
      if (n == 0) return fail(errorDomain(), Z_BUF_ERROR, fmt::format("inflate error {}", Z_BUF_ERROR));
      zs_.next_in = in_.data();
      zs_.avail_in = static_cast<uInt>(n);
    }
    zs_.next_out = buf;
    zs_.avail_out = want;
    const int r = inflate(&zs_, Z_NO_FLUSH);
    const std::int64_t produced = static_cast<std::int64_t>(want - zs_.avail_out);
    if (r == Z_STREAM_END) {
      ended_ = true;
      return produced;
    }
    if (r == Z_MEM_ERROR || r == Z_DATA_ERROR || r == Z_NEED_DICT || r == Z_STREAM_ERROR) {
      return fail(errorDomain(), r, fmt::format("inflate error {}", r));
    }
    // Input such as a header can be consumed without giving output; returning 0 then would look
    // like the end, so the loop goes on.
    if (produced > 0) return produced;
  }
}

}  // namespace vog
