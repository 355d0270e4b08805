// The exclusive lock file that keeps a second agent from starting. The lock
// is held until the process ends: its descriptor is never closed, and it is
// opened close-on-exec so that programs the agent starts never inherit it.
// Safe from any thread.
#pragma once
#include <string>
#include <string_view>

#include "groundwork/shared/Error.h"

namespace vog {

inline constexpr std::string_view kFlockFileErrorDomain = "FlockFileErrorDomain";

class FlockFile {
 public:
  // Code of the failure when another process holds the lock.
  static constexpr std::int64_t kLockInUse = 2;

  // Creates the parent folder (0700) and the lock file (0600) as needed and
  // takes an exclusive, non-blocking lock. Another holder gives code 2 in
  // "FlockFileErrorDomain" at once.
  [[nodiscard]] static Result<void> acquire(const std::string& path);
};

}  // namespace vog
