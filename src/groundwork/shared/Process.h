// Finds running processes of the current user by executable path or by
// "bundle identifier", scanning /proc/<pid>/exe. Linux has no bundle
// identifiers: a process's identifier here is the file name of its
// executable. Stateless; safe from any thread.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

class Process {
 public:
  enum class Key { BundleIdentifier, BundleExecutable };

  static constexpr std::string_view errorDomain() { return "ProcessErrorDomain"; }

  // Exact comparison of the whole path (case and trailing "/" matter).
  static bool isProcessRunningWithExecutablePath(std::string_view path);
  static bool isProcessRunningWithBundleIdentifier(std::string_view identifier);
  // -1 when no process has the identifier.
  [[nodiscard]] static Result<pid_t> pidOfProcessRunningWithBundleIdentifier(std::string_view identifier);
  // true when the process was found and sent SIGKILL; false when none runs.
  [[nodiscard]] static Result<bool> killProcessWithBundleIdentifier(std::string_view identifier);
  static std::string descriptionForResultCode(std::int32_t code);

  static bool isProcessRunningWithKey(Key key, std::string_view value);
  [[nodiscard]] static Result<pid_t> pidOfProcessRunningWithKey(Key key, std::string_view value);
};

}  // namespace vog
