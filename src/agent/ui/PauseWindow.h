// The "Pause" window: a modal dialog with the number of minutes to pause
// (whole numbers only) and OK and Cancel, over the PauseController model.
// Main thread only.
#pragma once
#include "groundwork/shared/Error.h"

namespace vog {

class PauseController;

class PauseWindow {
 public:
  // Shows the window until the user closes it; OK pauses, Cancel does not.
  // While it is open, another run brings it forward and returns at once.
  // The failure of an OK that could not save the pause or its minutes.
  [[nodiscard]] static Result<void> run(PauseController& controller);
};

}  // namespace vog
