#include "groundwork/io/DataIO.h"

#include <algorithm>

#include <fmt/format.h>

#include "groundwork/io/IntegerIO.h"

namespace vog {

void DataIO::write(std::span<const std::uint8_t> data, Bytes& to) {
  to.reserve(to.size() + 8 + data.size());
  IntegerIO::writeUInt64(data.size(), to);
  to.insert(to.end(), data.begin(), data.end());
}

Result<void> DataIO::write(std::span<const std::uint8_t> data, BufferedOutputStream& to) {
  if (auto r = IntegerIO::writeUInt64(data.size(), to); !r) return r;
  return to.writeFully(data.data(), data.size());
}

Result<Bytes> DataIO::read(BufferedInputStream& from) {
  auto len = IntegerIO::readUInt64(from);
  if (!len) return std::unexpected(len.error());
  if (*len > BufferedInputStream::kMaxReadLength) {
    return fail("InputStreamErrorDomain", ErrorCode::General, fmt::format("absurd length {} requested", *len));
  }
  // Grow as bytes arrive: a corrupt length must not allocate gigabytes first.
  constexpr std::uint64_t kStep = 1 << 20;
  Bytes out(static_cast<std::size_t>(std::min(kStep, *len)));
  std::uint64_t done = 0;
  while (done < *len) {
    if (done == out.size()) out.resize(static_cast<std::size_t>(std::min(*len, done * 2)));
    auto n = from.read(out.data() + done, out.size() - done);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      return fail(BufferedInputStream::errorDomain(), ErrorCode::EndOfStream,
                  fmt::format("{} EOF after {} of {} bytes received", from.description(), done, *len));
    }
    done += static_cast<std::uint64_t>(*n);
  }
  return out;
}

}  // namespace vog
