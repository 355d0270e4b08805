/*
 * Moves integers between big-endian bytes and buffers or streams by way of a small array on the
 * stack. Writers fill it with putUInt32 or putUInt64 and pass it on whole; readers fill it with
 * readExactly and decode it only after that succeeds.
 */
#include "groundwork/io/IntegerIO.h"

#include "groundwork/shared/Try.h"

namespace vog {

void IntegerIO::writeUInt32(std::uint32_t value, Bytes& to) {
  std::uint8_t b[4];
  // For the value 258, b holds 0, 0, 1, 2.
  putUInt32(value, b);
  to.insert(to.end(), b, b + 4);
}

void IntegerIO::writeUInt64(std::uint64_t value, Bytes& to) {
  std::uint8_t b[8];
  putUInt64(value, b);
  to.insert(to.end(), b, b + 8);
}

Result<void> IntegerIO::writeUInt32(std::uint32_t value, BufferedOutputStream& to) {
  std::uint8_t b[4];
  putUInt32(value, b);
  return to.writeFully(b, 4);
}

Result<void> IntegerIO::writeUInt64(std::uint64_t value, BufferedOutputStream& to) {
  std::uint8_t b[8];
  putUInt64(value, b);
  return to.writeFully(b, 8);
}

Result<std::int32_t> IntegerIO::readInt32(BufferedInputStream& from) {
  VOG_TRY(v, readUInt32(from));
  // The bits stay as they are: 0xFFFFFFFF becomes -1.
  return static_cast<std::int32_t>(v);
}

Result<std::uint32_t> IntegerIO::readUInt32(BufferedInputStream& from) {
  std::uint8_t b[4];
  VOG_TRYV(from.readExactly(4, b));
  return getUInt32(b);
}

Result<std::int64_t> IntegerIO::readInt64(BufferedInputStream& from) {
  VOG_TRY(v, readUInt64(from));
  return static_cast<std::int64_t>(v);
}

Result<std::uint64_t> IntegerIO::readUInt64(BufferedInputStream& from) {
  std::uint8_t b[8];
  VOG_TRYV(from.readExactly(8, b));
  return getUInt64(b);
}

}  // namespace vog
