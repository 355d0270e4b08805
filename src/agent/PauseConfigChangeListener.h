// Told after every change of the user's pause (a new resume date saved, a
// change of the file by another process, or the end of a pause at its resume
// date), on the main thread, without the pause state's lock held.
#pragma once

namespace vog {

class PauseConfig;

class PauseConfigChangeListener {
 public:
  virtual ~PauseConfigChangeListener() = default;
  virtual void pauseConfigDidChange(PauseConfig& pauseConfig) = 0;
};

}  // namespace vog
