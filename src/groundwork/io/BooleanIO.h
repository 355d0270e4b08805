// One byte per Bool: 0 for false, 1 for true; any non-zero byte reads as
// true. Stateless; callable from any thread.
#pragma once
#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/shared/Bytes.h"

namespace vog {

class BooleanIO {
 public:
  static void write(bool value, Bytes& to) { to.push_back(value ? 1 : 0); }
  [[nodiscard]] static Result<void> write(bool value, BufferedOutputStream& to);
  [[nodiscard]] static Result<bool> read(BufferedInputStream& from);
};

}  // namespace vog
