#include "groundwork/io/BooleanIO.h"

namespace vog {

Result<void> BooleanIO::write(bool value, BufferedOutputStream& to) {
  const std::uint8_t b = value ? 1 : 0;
  return to.writeFully(&b, 1);
}

Result<bool> BooleanIO::read(BufferedInputStream& from) {
  std::uint8_t b;
  if (auto r = from.readExactly(1, &b); !r) return std::unexpected(r.error());
  return b != 0;
}

}  // namespace vog
