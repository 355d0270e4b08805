/*
 * Stores an optional date as a flag and, when set, a number. read stops after a false flag, so the
 * writers must add nothing behind it.
 */
#include "groundwork/io/DateIO.h"

#include "groundwork/io/BooleanIO.h"
#include "groundwork/io/IntegerIO.h"
#include "groundwork/shared/Try.h"

namespace vog {

void DateIO::write(std::optional<Date> date, Bytes& to) {
  BooleanIO::write(date.has_value(), to);
  if (date) IntegerIO::writeInt64(date->millisSince1970(), to);
}

Result<void> DateIO::write(std::optional<Date> date, BufferedOutputStream& to) {
  // Flag and number share one buffer, so a date goes out in one writeFully call.
  std::uint8_t b[9];
  b[0] = date ? 1 : 0;
  if (!date) return to.writeFully(b, 1);
  IntegerIO::putUInt64(static_cast<std::uint64_t>(date->millisSince1970()), b + 1);
  return to.writeFully(b, 9);
}

Result<std::optional<Date>> DateIO::read(BufferedInputStream& from) {
  VOG_TRY(present, BooleanIO::read(from));
  if (!present) return std::optional<Date>();
  VOG_TRY(ms, IntegerIO::readInt64(from));
  return std::optional<Date>(Date::fromMillis(ms));
}

}  // namespace vog
