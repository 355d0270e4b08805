// The check every UUID passes before it becomes part of a file name or a
// destination path: destination, computer and folder UUIDs. A UUID is 8, 4,
// 4, 4 and 12 hexadecimal digits (either case) joined by hyphens, nothing
// else, so a checked name can never leave the folder it is put in.
// Stateless; callable from any thread.
#pragma once
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class UUIDShape {
 public:
  static bool isUUID(std::string_view text);
  // Success for a UUID; otherwise code -1 in the given domain with
  // "invalid <what> '<text>'", also written as an Error log line.
  [[nodiscard]] static Result<void> check(std::string_view text, std::string_view what, std::string_view errorDomain);
};

}  // namespace vog
