// BackupSetDeleter deletes every object of one computer at one destination:
// a maintenance tool with no caller in the agent. It first reads the
// computer's folder configurations (so that a destination it cannot read is
// left alone), then has a new connection delete the computer's objects and
// removes this machine's cache folder for that computer and destination
// (object list, pack caches, salt copy, record of backed-up folders). It
// is the TargetConnectionDelegate of its own calls and always retries
// transient failures. One thread at a time.
#pragma once
#include <string>

#include "destinations/Target.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Error.h"

namespace vog {

class BackupSetDeleter : public TargetConnectionDelegate {
 public:
  BackupSetDeleter(Target target, std::string computerUUID);

  // deleteGlacierObjects, then deleteS3Objects.
  [[nodiscard]] Result<void> deleteMatchingObjects();
  // Reads the folders and looks at each one's storage type; deletes nothing.
  [[nodiscard]] Result<void> deleteGlacierObjects();
  [[nodiscard]] Result<void> deleteS3Objects();

  bool targetConnectionShouldRetryOnTransientError(Error& error) override;

 private:
  Target target_;
  std::string computerUUID_;
};

}  // namespace vog
