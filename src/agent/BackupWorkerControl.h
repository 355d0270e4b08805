// The requests the scheduler makes of the backup worker, on the main thread:
// start a backup (optionally followed by validation and budget enforcement)
// or a cleanup of one destination, and whether a job is wanted or running.
// A refused request fails with the worker's error.
#pragma once
#include "groundwork/shared/Error.h"

namespace vog {

class Target;

class BackupWorkerControl {
 public:
  virtual ~BackupWorkerControl() = default;
  [[nodiscard]] virtual Result<void> startWorkOnTarget(const Target& target, bool validateAndEnforceBudget) = 0;
  [[nodiscard]] virtual Result<void> startCleanupOnTarget(const Target& target) = 0;
  virtual bool busy() const = 0;
};

}  // namespace vog
