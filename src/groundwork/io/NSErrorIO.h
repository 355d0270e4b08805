// Error fields of binary records (messages of the helper pipe): a present
// byte, then the domain, the Int64 code and the description. Nothing else of
// an error survives the trip. Stateless; callable from any thread.
#pragma once
#include <optional>
#include <string_view>

#include "groundwork/io/BufferedInputStream.h"
#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/shared/Bytes.h"

namespace vog {

class NSErrorIO {
 public:
  static constexpr std::string_view errorDomain() { return "NSErrorIOErrorDomain"; }

  [[nodiscard]] static Result<void> write(const std::optional<Error>& error, BufferedOutputStream& to);
  // The same bytes appended to a buffer.
  static void write(const std::optional<Error>& error, Bytes& to);
  // nullopt when no error was written.
  [[nodiscard]] static Result<std::optional<Error>> read(BufferedInputStream& from);
};

}  // namespace vog
