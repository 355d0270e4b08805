// The process-wide list of configured destinations: one XML property-list
// file per destination in "config/targets" under the user library folder,
// read whatever the file names, kept sorted by UUID, watched for changes
// (inotify, coalesced for one second). After every change, or refresh(), the
// folder is read again and the listeners hear which destinations were
// deleted, changed or added. Also the writer operations save, replace and
// delete. The list and listener set are guarded by a lock and listeners are
// called without it; reloads are serialized. File-change reports reach the
// registry's thread through a TargetFactoryDispatcher: until one is bound a
// change is held, and delivered as soon as one is.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "destinations/Target.h"
#include "destinations/TargetFactoryChangeListener.h"
#include "destinations/TargetFactoryDispatcher.h"
#include "groundwork/shared/Error.h"

namespace vog {

class FolderWatcher;

class TargetFactory {
 public:
  static constexpr std::string_view errorDomain() { return "TargetFactoryErrorDomain"; }
  static constexpr std::chrono::milliseconds kWatchLatency{1000};

  // The registry of the process over targetsDir(), made on first use (which
  // starts the watch, then loads the list) and never destroyed.
  static TargetFactory& sharedTargetFactory();
  // "<user library>/config/targets".
  static std::string targetsDir();

  // A registry over another folder (tests). With a latency it watches the
  // folder; without one only refresh() and the writers reload it.
  TargetFactory(std::string targetsDirectory, std::optional<std::chrono::milliseconds> watchLatency);
  ~TargetFactory();
  TargetFactory(const TargetFactory&) = delete;
  TargetFactory& operator=(const TargetFactory&) = delete;

  const std::string& targetsDirectory() const { return targetsDirectory_; }

  // A snapshot of the current list, ascending by UUID.
  std::vector<Target> sortedTargets() const;
  std::optional<Target> targetWithUUID(std::string_view uuid) const;

  // Listeners are not owned; adding one twice has no effect.
  void addChangeListener(TargetFactoryChangeListener& listener);
  void removeChangeListener(TargetFactoryChangeListener& listener);
  // Binds the delivery of file-change reports (nullptr unbinds); a change
  // held while none was bound is dispatched at once.
  void setDispatcher(TargetFactoryDispatcher* dispatcher);

  // Reload now and notify, exactly as after a file-system event.
  void refresh();

  // Writes "<uuid>.target" atomically (creating the folder), then reloads.
  [[nodiscard]] Result<void> saveTarget(const Target& target);
  // Removes the file, the secret and the passphrase, then reloads.
  [[nodiscard]] Result<void> deleteTarget(const Target& target);
  // Deletes the old record's file, secret and passphrase, then saves the new one.
  [[nodiscard]] Result<void> replaceTarget(const Target& oldTarget, const Target& newTarget);
  // Deletes every record of the list as it stood, in order, stopping at the first failure.
  [[nodiscard]] Result<void> deleteAllTargets();

  // "<folder>/<uuid>.target"; fails for a UUID that is not UUID-shaped.
  [[nodiscard]] Result<std::string> pathForTarget(const Target& target) const;
  // Reads one file: read errors as they are; text that is not a property
  // list, a "targetType" other than "s3" or an unusable record give -1.
  [[nodiscard]] static Result<Target> targetWithPlistPath(const std::string& path);
  // Reads the whole folder (a missing folder is an empty list), skipping and
  // logging files that cannot be read, sorted by UUID.
  [[nodiscard]] Result<std::vector<Target>> readSortedTargets() const;

 private:
  void load();
  void filesChanged();  // on the watcher's thread
  void targetFilesChanged();
  // Removes the target's file and its stored secrets without reloading, so
  // that a replacement reloads once, after the new file is written.
  [[nodiscard]] Result<void> removeTargetAndSecrets(const Target& target);

  const std::string targetsDirectory_;
  mutable std::mutex mutex_;  // guards targets_, listeners_, dispatcher_, changePending_
  std::vector<Target> targets_;
  std::vector<TargetFactoryChangeListener*> listeners_;
  TargetFactoryDispatcher* dispatcher_ = nullptr;
  bool changePending_ = false;
  std::recursive_mutex reloadMutex_;  // one reload at a time; a listener may reload again
  std::unique_ptr<FolderWatcher> watcher_;
};

}  // namespace vog
