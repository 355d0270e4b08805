// The user's pause: a resume date kept in "pause/pause.plist" in the user
// library folder (shared with the main application), paused while now is
// earlier than that date. The folder is watched (inotify, one second), a
// wall-clock timer ends the pause at its date, and listeners hear every
// change. resumeDate, isPaused, setResumeDate and addChangeListener are safe
// on any thread (the "PauseConfig lock"); loading, the timer and the watch
// run on the main thread.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/PauseConfigChangeListener.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class FolderWatcher;
class WallClockTimer;

class PauseConfig {
 public:
  static constexpr std::string_view errorDomain() { return "PauseConfigErrorDomain"; }

  // The process's pause state over the user library folder; made on first
  // use on the main thread (loads the file and starts the watch), never destroyed.
  static PauseConfig& sharedPauseConfig();

  // Over another "pause" folder (tests); `watch` starts the folder watch.
  PauseConfig(std::string plistDir, bool watch);
  ~PauseConfig();
  PauseConfig(const PauseConfig&) = delete;
  PauseConfig& operator=(const PauseConfig&) = delete;

  const std::string& plistDir() const { return plistDir_; }
  std::string plistPath() const { return plistDir_ + "/pause.plist"; }

  Date resumeDate() const;
  bool isPaused() const;
  // Stores the date and writes the file; listeners hear of it only when the
  // write succeeded. A failed write keeps the date in memory.
  [[nodiscard]] Result<void> setResumeDate(Date resumeDate);
  void addChangeListener(PauseConfigChangeListener& listener);
  void removeChangeListener(PauseConfigChangeListener& listener);

  // Main thread: read the file, re-arm or cancel the timer.
  [[nodiscard]] Result<void> load();
  // Main thread: load, then tell the listeners (a failure is only logged).
  void pathChanged();
  [[nodiscard]] Result<void> monitorForChanges();

 private:
  void timerDidFire();
  void tellListeners();

  const std::string plistDir_;
  mutable std::mutex lock_;  // the "PauseConfig lock": resumeDate_ and listeners_
  Date resumeDate_;
  std::vector<PauseConfigChangeListener*> listeners_;
  std::unique_ptr<WallClockTimer> timer_;
  std::unique_ptr<FolderWatcher> watcher_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vog
