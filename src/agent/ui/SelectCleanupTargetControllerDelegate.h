// Told the destination that the user chose in the chooser. Main thread only.
#pragma once
#include "destinations/Target.h"

namespace vog {

class SelectCleanupTargetControllerDelegate {
 public:
  virtual ~SelectCleanupTargetControllerDelegate() = default;
  virtual void selectCleanupTargetControllerRequestsCleanupForTarget(const Target& target) = 0;
};

}  // namespace vog
