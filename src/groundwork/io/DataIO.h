// Byte fields of binary records: a UInt64 length, then the bytes. There is
// no present byte: nil data is written as length 0 and reads back empty.
// Stateless; callable from any thread.
#pragma once
#include <span>

#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/shared/Bytes.h"

namespace vog {

class DataIO {
 public:
  static void write(std::span<const std::uint8_t> data, Bytes& to);
  [[nodiscard]] static Result<void> write(std::span<const std::uint8_t> data, BufferedOutputStream& to);
  // A length above 0x80000000 fails with code -1 in "InputStreamErrorDomain".
  [[nodiscard]] static Result<Bytes> read(BufferedInputStream& from);
};

}  // namespace vog
