// Told the destination that the user chose in the chooser. Main thread only.
#pragma once
#include "destinations/Target.h"

namespace vog {

class SelectBackUpNowTargetControllerDelegate {
 public:
  virtual ~SelectBackUpNowTargetControllerDelegate() = default;
  virtual void selectBackUpNowTargetControllerRequestsBackupForTarget(const Target& target) = 0;
};

}  // namespace vog
