// The full path of the running executable (/proc/self/exe). Stateless; safe
// from any thread.
#pragma once
#include <string>

#include "groundwork/shared/Error.h"

namespace vog {

class ExePath {
 public:
  // Fails with a "UnixErrorDomain" error when /proc/self/exe cannot be read
  // (no /proc mounted, a sandbox): the environment, not the program, is at
  // fault, so it is reported rather than thrown.
  [[nodiscard]] static Result<std::string> exePath();
  // The target of another link of the same kind (tests).
  [[nodiscard]] static Result<std::string> exePathFromLink(const std::string& linkPath);
};

}  // namespace vog
