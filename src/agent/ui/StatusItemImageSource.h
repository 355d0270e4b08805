// The state of other objects that the status icon reads each time it picks
// an image: the worker's busy and paused flags and the user's pause. The
// controller implements it. Main thread only.
#pragma once

namespace vog {

class StatusItemImageSource {
 public:
  virtual ~StatusItemImageSource() = default;
  virtual bool workerIsBusy() const = 0;
  virtual bool workerIsPaused() const = 0;
  virtual bool pauseConfigIsPaused() const = 0;
};

}  // namespace vog
