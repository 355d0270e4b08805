// Told the destination that the user chose in the chooser. Main thread only.
#pragma once
#include "destinations/Target.h"

namespace vog {

class SelectBudgetTargetControllerDelegate {
 public:
  virtual ~SelectBudgetTargetControllerDelegate() = default;
  virtual void selectBudgetTargetControllerRequestsEnforcementForTarget(const Target& target) = 0;
};

}  // namespace vog
