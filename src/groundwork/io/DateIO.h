// Date fields of binary records: a present byte, then (if present) the Int64
// milliseconds since 1970. Stateless; callable from any thread.
#pragma once
#include <optional>

#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/shared/Bytes.h"
#include "groundwork/shared/Date.h"

namespace vog {

class DateIO {
 public:
  static void write(std::optional<Date> date, Bytes& to);
  [[nodiscard]] static Result<void> write(std::optional<Date> date, BufferedOutputStream& to);
  [[nodiscard]] static Result<std::optional<Date>> read(BufferedInputStream& from);
};

}  // namespace vog
