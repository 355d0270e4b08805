/*
 * Collects a stream into one growing buffer, reading each block straight into its tail.
 */
#include "groundwork/io/InputStreams.h"

#include <algorithm>

#include "groundwork/shared/Try.h"

namespace vog {

Result<Bytes> InputStreams::slurp(InputStream& is) {
  constexpr std::size_t kBlock = 4096;
  Bytes out;
  for (;;) {
    const std::size_t old = out.size();
    if (out.capacity() - old < kBlock) out.reserve(std::max<std::size_t>(out.capacity() * 2, old + kBlock));
    out.resize(old + kBlock);
    VOG_TRY(n, is.read(out.data() + old, kBlock));
    // Cuts off the unfilled part of the block: 100 bytes read leave old + 100.
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) return out;
  }
}

}  // namespace vog
