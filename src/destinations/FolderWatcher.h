// Watches one folder for changes to its entries with inotify and reports them
// through a callback, coalesced: the first change after a quiet period is
// reported at once, later ones at most once per latency. While the folder is
// missing it watches the nearest existing ancestor, and reports when the
// folder appears (and again when it goes away). The callback runs on the
// watcher's own thread; start() and the destructor may be called from any one
// thread, and the destructor waits for a callback in progress.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "groundwork/shared/Error.h"
#include "groundwork/shared/UniqueFd.h"

namespace vog {

class FolderWatcher {
 public:
  using Callback = std::function<void()>;

  FolderWatcher(std::string folderPath, std::chrono::milliseconds latency, Callback callback);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Starts the watch; reports only changes from now on. Fails when inotify
  // cannot be set up (for example the per-user instance limit).
  [[nodiscard]] Result<void> start();

 private:
  void run();
  // Watches the folder if it exists, else its nearest existing ancestor.
  // Returns true when the folder is watched.
  bool rewatch();

  std::string folderPath_;
  std::chrono::milliseconds latency_;
  Callback callback_;
  UniqueFd inotifyFd_;
  UniqueFd stopFd_;
  int watchDescriptor_ = -1;
  bool watchingFolder_ = false;
  std::thread thread_;
};

}  // namespace vog
