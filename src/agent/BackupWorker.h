// Runs the agent's jobs, one at a time, on a thread of its own (a jthread
// that waits on the condition "BackupWorker semaphore"): a backup of one
// destination, optionally followed by validation and budget enforcement, or
// the removal of unreferenced objects. For each job it prepares the
// parameters, runs the engine through the helper program (or in process with
// NOFORK), answers the engine's questions as the job owner, reports the
// outcome to its delegate and records the dates with the scheduler.
//
// Threads: the request operations, the observable properties and every step
// the worker thread hands over run on the main thread (MainLoop). The answers
// to the engine run on the worker thread and read only state that the main
// thread writes as atomics (stop and restart requests) or under the pause
// lock (paused, pauseReason).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/BackupWorkerControl.h"
#include "agent/BackupWorkerDelegate.h"
#include "agent/CommitterJobRunner.h"
#include "agent/RunningHelper.h"
#include "destinations/Target.h"
#include "engine/BackedUpFolders.h"
#include "engine/BackupParamSet.h"
#include "engine/CommitterDelegate.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Error.h"

namespace vog {

class AppConfig;
class BackupScheduler;
class PauseConfig;

class BackupWorker : public BackupWorkerControl, public CommitterDelegate, public TargetConnectionDelegate {
 public:
  static constexpr std::string_view errorDomain() { return "BackupWorkerErrorDomain"; }
  // A folder was backed up, but some of its entries could not be: the
  // folder's error record says how many ("bucketCommitterDidFail" with
  // this code and an "itemCount").
  static constexpr std::int64_t kErrorItemsNotBackedUp = -32;
  // A request for a job while one runs: not a failure of anything, the
  // running job goes on ("A backup to a.example is running").
  static constexpr std::int64_t kErrorJobRunning = -33;
  // "1 item could not be backed up", "3 items could not be backed up".
  static std::string itemsNotBackedUpDescription(std::uint64_t count);
  // A folder that a job could not back up, as its owner is told of it.
  struct FailedFolder {
    std::string name;  // "" when not known
    Error error;       // why, as the job reported it
    std::string path = {};  // on this computer; "" when not known
    // Nothing is at the path now: a file-system error that says a path is
    // missing is then about the folder's own, not about some other path.
    bool pathMissing = false;
  };
  // A backup job's error when folders failed: the first folder in the order
  // they failed, its reason and how many more failed. The first line is
  // what the status line shows, so it names the folder once and says why
  // before anything else: "Folder Documents is no longer at the
  // destination", "Folder Documents: /home/me/Documents no longer exists",
  // "Folder Documents and 2 more failed: <reason>". What only the notice
  // and the log need (where a folder gone from the destination was backed
  // up from) follows on a second line. It points to the main application,
  // where all of them can be seen, only when that is installed.
  static std::string failedFoldersDescription(const std::vector<FailedFolder>& failed, bool mainApplicationInstalled);

  struct Options {
    // The helper program; none: the one beside our executable.
    std::optional<std::string> helperPath;
    // The pause after every job before it is reported.
    std::chrono::milliseconds pauseAfterJob{5000};
    // "app_info.json"; empty: the user library's.
    std::string appInfoPath;
  };

  // Starts the thread, which waits for a job. The references must outlive the worker.
  BackupWorker(AppConfig& appConfig, PauseConfig& pauseConfig, BackupWorkerDelegate& delegate, Options options);
  // Asks a running job to stop and waits for the thread to end.
  ~BackupWorker() override;
  BackupWorker(const BackupWorker&) = delete;
  BackupWorker& operator=(const BackupWorker&) = delete;

  // The scheduler that receives the dates and the finish notices (not owned).
  void setBackupScheduler(BackupScheduler* scheduler) { backupScheduler_ = scheduler; }

  // ---- Main thread
  [[nodiscard]] Result<void> startWorkOnTarget(const Target& target, bool validateAndEnforceBudget) override;
  [[nodiscard]] Result<void> startCleanupOnTarget(const Target& target) override;
  void reset();
  void stop();
  // When the agent quits: asks a running job to stop and the thread to end
  // without its pause after the job, and waits up to `wait` for that while
  // serving the thread's hand-overs. A helper that has not ended by then
  // (one that does not answer, for example a stopped one) is ended: SIGTERM,
  // then SIGKILL after the helper's grace period; its job counts as stopped.
  // True when the thread has ended.
  bool quit(std::chrono::milliseconds wait);
  void restartWork();
  void applicationDidFinishLaunching();
  void resetPausedAndPauseReason();
  void updateProgressAndTotalFromBackgroundValues();

  bool busy() const override { return busy_; }
  bool enforcementInProgress() const { return enforcementInProgress_; }
  bool restartRequested() const { return restartRequested_; }
  std::uint64_t progress() const { return progress_; }
  std::uint64_t total() const { return total_; }
  std::string statusMessage() const;
  bool workErrorOccurred() const { return workErrorOccurred_; }
  std::optional<Error> workError() const;
  bool paused() const;
  std::string pauseReason() const;
  std::map<std::string, std::string> errorMessagesByBucketUUID() const;

  // Whether the hour lies in a daily pause window from `fromHour` to
  // `toHour` (across midnight when from > to; equal hours never pause).
  static bool hourIsInPauseWindow(std::uint32_t fromHour, std::uint32_t toHour, int hour);
  static Error abortError() { return Error(errorDomain(), -7, "abort requested"); }

  // ---- Answers to the engine (worker thread)
  bool committerShouldRetryOnTransientError(Error& error) override;
  [[nodiscard]] Result<PauseAnswer> committerPauseRequested() override;
  [[nodiscard]] Result<void> committerAddedToTotal(std::uint64_t bytes) override;
  [[nodiscard]] Result<void> committerStatusMessageDidChange(const std::string& message) override;
  [[nodiscard]] Result<void> committerAddedToTransferred(std::uint64_t bytes, bool notifyImmediate,
                                                         std::optional<HTTPThrottle>* httpThrottle) override;
  void committerSubtractedFromTransferred(std::uint64_t bytes) override;
  void headBlobKeyForBucket(const Bucket& bucket, const std::optional<BlobKey>& from, const BlobKey& to,
                            bool rewrite) override;
  void headBlobKeyWasDeletedForBucket(const Bucket& bucket) override;
  void bucketCommitterDidSucceedForBucketUUID(const std::string& bucketUUID) override;
  void bucketCommitterDidFailForBucketUUID(const std::string& bucketUUID, const Error& error) override;
  void bucketCommitterCouldNotBackUpItemsForBucketUUID(const std::string& bucketUUID, std::uint64_t count,
                                                       const std::vector<std::string>& firstPaths,
                                                       const std::vector<std::string>& firstReasons = {}) override;
  void bucketCommitterWillReadAgainForBucketUUID(const std::string& bucketUUID, const FilesReadAgain& files) override;
  void bucketCommitterDidReadAgainForBucketUUID(const std::string& bucketUUID, const FilesReadAgain& files) override;
  void bucketCommitterNoteForBucketUUID(const std::string& bucketUUID, const std::string& note) override;
  bool targetConnectionShouldRetryOnTransientError(Error& error) override;
  // Nothing in the system makes the finder that would ask this.
  [[nodiscard]] Result<bool> missingRRSObjectFinderPauseRequested();

 private:
  enum class Command { Commit, Enforce, Cleanup };

  bool abortRequested() const;
  Result<void> checkVersionAndBusy(bool forCleanup);
  void backupMain(std::stop_token stopToken);
  void sleepAfterJob(const std::stop_token& stopToken);
  // Main thread: waits up to `limit` for the thread to end, serving its hand-overs.
  bool waitForThreadEnd(std::chrono::milliseconds limit);
  CommitterJobResult backUpAndValidate(bool reset, const Target& target, bool validate);
  CommitterJobResult runJob(Command command, const Target& target, bool reset);
  // The running job's failed folders described, named by the destination's
  // list of folders, else by this computer's record of what it backed up.
  std::string failedFoldersDescription(const std::map<std::string, BackedUpFolders::Folder>& recorded,
                                       const std::vector<Bucket>& buckets) const;
  Result<BackupParamSet> newBackupParamSet(const Target& target);
  void post(AgentNotification notification);
  void postAndWait(AgentNotification notification);
  void changed(std::string_view key);
  void setBusy(bool busy);
  void setStatusMessage(std::string message);
  void setProgressAndTotal(std::uint64_t progress, std::uint64_t total);
  void setWorkError(std::optional<Error> error);
  void workerThreadDidStart(const Target& target);
  void backupWorkerDidSucceed();
  void backupWorkerDidFail(const Error& error);
  static double nowSeconds();

  AppConfig& appConfig_;
  PauseConfig& pauseConfig_;
  BackupWorkerDelegate& delegate_;
  BackupScheduler* backupScheduler_ = nullptr;
  Options options_;

  // The "BackupWorker semaphore" and the request fields it guards.
  std::mutex conditionMutex_;
  std::condition_variable_any backupCondition_;
  bool timeToBackUp_ = false;
  bool timeToCleanUp_ = false;
  std::optional<Target> nextTarget_;
  bool validateAndEnforceBudget_ = false;

  // Main thread.
  bool busy_ = false;
  bool enforcementInProgress_ = false;
  std::uint64_t progress_ = 0;
  std::uint64_t total_ = 0;
  std::string statusMessage_;  // read by other threads under statusMutex_
  bool workErrorOccurred_ = false;
  std::optional<Error> workError_;
  std::map<std::string, std::string> errorMessagesByBucketUUID_;
  mutable std::mutex statusMutex_;  // statusMessage_ and workError_ are read from any thread

  // Written on the main thread, read by the answers.
  std::atomic<bool> restartRequested_{false};
  std::atomic<bool> stopRequested_{false};
  // Written by the worker thread, read by the main-thread refresh.
  std::atomic<std::uint64_t> backgroundThreadProgress_{0};
  std::atomic<std::uint64_t> backgroundThreadTotal_{0};
  // Entries of the running backup's folders that could not be backed up;
  // worker thread only. At most what a notice's integer holds.
  static constexpr std::uint64_t kMaxItemsNotBackedUp = std::numeric_limits<std::int64_t>::max();
  std::uint64_t itemsNotBackedUp_ = 0;
  // Unchanged files the running backup reads again, and why, by folder: as
  // its estimate listed them, then as its backup found them; worker thread
  // only.
  std::map<std::string, FilesReadAgain> filesReadAgain_;
  // What the folders' owners should hear beside their success (worker thread).
  std::vector<std::string> folderNotes_;
  // The running backup's failed folders in the order they failed: UUID and
  // error; worker thread only.
  std::vector<std::pair<std::string, Error>> failedFolders_;
  // Worker thread only.
  double lastNotificationTime_ = 0;
  double lastPauseCheckTime_ = 0;
  std::optional<Target> currentTarget_;  // the running job's destination (also read on the main thread)
  mutable std::mutex currentTargetMutex_;

  mutable std::mutex pauseLock_;  // the "pause lock": paused_ and pauseReason_
  bool paused_ = false;
  std::string pauseReason_;

  // The running job's helper, which quit() may end; set when it did.
  RunningHelper runningHelper_;
  std::atomic<bool> helperEndedOnQuit_{false};

  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::atomic<bool> threadEnded_{false};
  std::jthread thread_;  // last: it starts after every member above exists
};

}  // namespace vog
