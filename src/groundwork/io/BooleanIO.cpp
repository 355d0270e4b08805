/*
 * Carries a Bool over the buffered streams as a single byte, handing any stream error back to the
 * caller.
 */
#include "groundwork/io/BooleanIO.h"

#include "groundwork/shared/Try.h"

namespace vog {

Result<void> BooleanIO::write(bool value, BufferedOutputStream& to) {
  const std::uint8_t b = value ? 1 : 0;
  return to.writeFully(&b, 1);
}

Result<bool> BooleanIO::read(BufferedInputStream& from) {
  std::uint8_t b;
  VOG_TRYV(from.readExactly(1, &b));
  return b != 0;
}

}  // namespace vog
