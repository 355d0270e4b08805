/*
 * Writes and reads length-prefixed byte fields, using IntegerIO for the length. The reader checks
 * the length first, then fills a buffer that grows with the data received.
 */
#include "groundwork/io/DataIO.h"

#include <algorithm>

#include <fmt/format.h>

#include "groundwork/io/IntegerIO.h"
#include "groundwork/shared/Try.h"

namespace vog {

void DataIO::write(std::span<const std::uint8_t> data, Bytes& to) {
  // The 8 is the size of the UInt64 length, so both inserts fit in one allocation.
  to.reserve(to.size() + 8 + data.size());
  IntegerIO::writeUInt64(data.size(), to);
  to.insert(to.end(), data.begin(), data.end());
}

Result<void> DataIO::write(std::span<const std::uint8_t> data, BufferedOutputStream& to) {
  VOG_TRYV(IntegerIO::writeUInt64(data.size(), to));
  return to.writeFully(data.data(), data.size());
}

Result<Bytes> DataIO::read(BufferedInputStream& from) {
  VOG_TRY(len, IntegerIO::readUInt64(from));
  if (len > BufferedInputStream::kMaxReadLength) {
    return fail("InputStreamErrorDomain", ErrorCode::General, fmt::format("absurd length {} requested", len));
  }
  // Grow as bytes arrive: a corrupt length must not allocate gigabytes first.
  constexpr std::uint64_t kStep = 1 << 20;
  Bytes out(static_cast<std::size_t>(std::min(kStep, len)));
  std::uint64_t done = 0;
  while (done < len) {
    // Doubles when full, capped at len: a 3 MiB field goes through 1, 2 and 3 MiB. The length
    // limit above keeps done * 2 from overflowing. Length 0 skips the loop and gives empty bytes.
    if (done == out.size()) out.resize(static_cast<std::size_t>(std::min(len, done * 2)));
    VOG_TRY(n, from.read(out.data() + done, out.size() - done));
    if (n == 0) {
      return fail(BufferedInputStream::errorDomain(), ErrorCode::EndOfStream,
                  fmt::format("{} EOF after {} of {} bytes received", from.description(), done, len));
    }
    done += static_cast<std::uint64_t>(n);
  }
  return out;
}

}  // namespace vog
