/*
 * Runs backup, validation and cleanup jobs, one at a time, on a thread of its own. A request on
 * the main thread leaves its target and flags under conditionMutex_ and signals; backupMain picks
 * them up and has CommitterJobRunner run the helper program, whose questions and reports the
 * worker answers until the job ends. State the delegate sees is changed on the main thread, which
 * the worker reaches through MainLoop::runAndWait, so the main thread must keep serving its loop
 * while a job runs. A stop or reset is only a flag, noticed at the helper's next call. When a job
 * ends, the scheduler is told last and may ask for the next one.
 */
#include "agent/BackupWorker.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>


#include "agent/AppConfig.h"
#include "agent/AppInfo.h"
#include "agent/BackupScheduler.h"
#include "agent/DistantDates.h"
#include "agent/IdleSleepInhibitor.h"
#include "agent/MainLoop.h"
#include "agent/NetworkInterface.h"
#include "agent/PauseConfig.h"
#include "agent/WirelessNetwork.h"
#include "engine/BackedUpFolders.h"
#include "engine/CommitGenerator.h"
#include "engine/Committer.h"
#include "groundwork/keychain/AppKeychain.h"
#include "groundwork/s3/S3WriteLog.h"
#include "groundwork/settings/AgentApp.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "repository/Bucket.h"
#include "repository/VogSalt.h"

namespace vog {

namespace {

// Trailing slashes go first, so "/backups/mac/" gives "mac" and not an empty name. A path without
// a slash comes back whole, and "/" alone gives "".
std::string lastPathComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The error code passes through a signed 32-bit value before it is widened, so a receiver sees a
// code of that width and sign.
AgentNotification failNotice(const Error& e, const Target& target) {
  AgentNotification n("committerDidFail");
  n.set("errorDomain", e.domain())
      .set("errorCode", static_cast<std::int64_t>(static_cast<std::int32_t>(e.code())))
      .set("errorDescription", e.description())
      .set("target", target);
  return n;
}

}  // namespace

// The thread starts in the body, when the members in the initializer list are already set, because
// backupMain may use them at once.
BackupWorker::BackupWorker(AppConfig& appConfig, PauseConfig& pauseConfig, BackupWorkerDelegate& delegate,
                           Options options)
    : appConfig_(appConfig), pauseConfig_(pauseConfig), delegate_(delegate), options_(std::move(options)) {
  thread_ = std::jthread([this](std::stop_token st) {
    backupMain(st);
    // This must stay the last thing the thread does. waitForThreadEnd polls the flag instead of
    // joining, since a plain join on the main thread would block for ever if the worker were
    // waiting in runAndWait for that same thread.
    threadEnded_ = true;
  });
}

// The flag makes a running job fail at its next call back, and the stop token ends the waits of
// backupMain and sleepAfterJob. The loop has no final deadline: members and delegate must outlive
// the thread, so destruction waits as long as the job takes. A caller that wants a limit uses
// quit() first.
BackupWorker::~BackupWorker() {
  stopRequested_ = true;
  thread_.request_stop();
  backupCondition_.notify_all();
  // The thread may be waiting for the main thread (us): keep serving it
  // until it has ended.
  while (!waitForThreadEnd(std::chrono::hours(1))) {
  }
  thread_.join();
}

// Returns true as soon as the thread has ended and false once `limit` has passed. Events are
// served only when the caller is the main thread of a running application; elsewhere it just
// sleeps between looks at the flag.
bool BackupWorker::waitForThreadEnd(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const bool serveMainLoop = QCoreApplication::instance() != nullptr && MainLoop::isMainThread();
  while (!threadEnded_) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // processEvents returns at once when nothing is queued: the short
    // sleep keeps this from spinning.
    if (serveMainLoop) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (!threadEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Goes up in three steps: a stop request with `wait` to obey it, then SIGTERM to the helper, then
// SIGKILL, each signal followed by kTerminationGrace. The longest stay is therefore about `wait`
// plus twice the grace. False means that the thread is still running even then.
bool BackupWorker::quit(std::chrono::milliseconds wait) {
  stopRequested_ = true;
  thread_.request_stop();
  backupCondition_.notify_all();
  if (waitForThreadEnd(wait)) return true;
  LogError("the backup job did not end within {} seconds of the stop request; ending the helper program",
           std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  // Set before the signal goes out, so that runJob already finds it when the helper's death comes
  // back as a failed job.
  helperEndedOnQuit_ = true;
  if (runningHelper_.signal(SIGTERM)) runningHelper_.signal(SIGCONT);  // a stopped helper acts on it
  if (waitForThreadEnd(HelperProcess::kTerminationGrace)) return true;
  runningHelper_.signal(SIGKILL);
  return waitForThreadEnd(HelperProcess::kTerminationGrace);
}

double BackupWorker::nowSeconds() { return Date::now().timeIntervalSince1970(); }

// The first two flags are cleared when a job starts, but a stop token cannot be taken back. A quit
// that arrives just before a job's start therefore still aborts that job.
bool BackupWorker::abortRequested() const {
  return restartRequested_ || stopRequested_ || thread_.get_stop_token().stop_requested();
}

void BackupWorker::changed(std::string_view key) { delegate_.backupWorkerValueDidChange(key); }

void BackupWorker::setBusy(bool busy) {
  if (busy_ == busy) return;
  busy_ = busy;
  changed("busy");
}

// The lock is released before the delegate hears of the change, because a delegate that answers by
// calling statusMessage() needs the same mutex. An equal text is not announced.
void BackupWorker::setStatusMessage(std::string message) {
  {
    std::lock_guard lock(statusMutex_);
    if (statusMessage_ == message) return;
    statusMessage_ = std::move(message);
  }
  changed("statusMessage");
}

std::string BackupWorker::statusMessage() const {
  std::lock_guard lock(statusMutex_);
  return statusMessage_;
}

std::optional<Error> BackupWorker::workError() const {
  std::lock_guard lock(statusMutex_);
  return workError_;
}

// "workError" is announced on every call, as errors are not compared, while "workErrorOccurred" is
// announced only when it flips between none and some.
void BackupWorker::setWorkError(std::optional<Error> error) {
  const bool occurred = error.has_value();
  {
    std::lock_guard lock(statusMutex_);
    workError_ = std::move(error);
  }
  changed("workError");
  if (workErrorOccurred_ != occurred) {
    workErrorOccurred_ = occurred;
    changed("workErrorOccurred");
  }
}

void BackupWorker::setProgressAndTotal(std::uint64_t progress, std::uint64_t total) {
  if (progress_ != progress) {
    progress_ = progress;
    changed("progress");
  }
  if (total_ != total) {
    total_ = total;
    changed("total");
  }
}

bool BackupWorker::paused() const {
  std::lock_guard lock(pauseLock_);
  return paused_;
}

std::string BackupWorker::pauseReason() const {
  std::lock_guard lock(pauseLock_);
  return pauseReason_;
}

// The map has no lock. Its writers run on the main thread, the worker's reports by way of
// runAndWait, so it must be read there too.
std::map<std::string, std::string> BackupWorker::errorMessagesByBucketUUID() const {
  return errorMessagesByBucketUUID_;
}

// Returns at once, so the worker may be gone when the closure runs. alive_ expires with it, and
// the check comes before delegate_ is touched through `this`.
void BackupWorker::post(AgentNotification notification) {
  std::weak_ptr<int> alive = alive_;
  MainLoop::post([this, alive, n = std::move(notification)] {
    if (alive.lock()) delegate_.backupWorkerPostedNotification(n);
  });
}

// The closure can borrow the notification by reference because this call does not return before
// the delegate has had it. That also fixes the order: the job goes on only after the receiver is
// done.
void BackupWorker::postAndWait(AgentNotification notification) {
  MainLoop::runAndWait([&] { delegate_.backupWorkerPostedNotification(notification); });
}

// ---- Requests (main thread)

Result<void> BackupWorker::checkVersionAndBusy(bool forCleanup) {
  const std::string infoPath = options_.appInfoPath.empty() ? AppInfo::path() : options_.appInfoPath;
  // A record that cannot be read is no objection and the request goes on. One that can be read
  // must name a version starting with "4.": "4.10" passes, "5.0" and "40.1" do not, and neither
  // does a record without a version.
  if (auto info = AppInfo::createWithPath(infoPath)) {
    const std::string version = info->appVersion().value_or("");
    if (!version.starts_with("4.")) {
      return fail(errorDomain(), -1,
                  fmt::format("Backups were created with Vog version {}. Please use Vog version {} or newer.", version,
                              version));
    }
  }
  if (!busy_) return {};
  // Moving the resume date to the distant past ends the pause. If that cannot be saved, the
  // failure is logged and the request is still accepted. A cleanup request does not lift a pause
  // and is refused like any other while a job runs.
  if (!forCleanup && pauseConfig_.isPaused()) {
    // A request while the user's pause holds a job lifts the pause.
    if (auto lifted = pauseConfig_.setResumeDate(kDistantPast); !lifted) {
      LogError("error saving pause config: {}", lifted.error().description());
    }
    return {};
  }
  std::string running;
  bool cleanupWanted = false;
  {
    // The flags stay set while their job runs, which is how the message can tell a cleanup from a
    // backup and name its destination.
    std::lock_guard lock(conditionMutex_);
    cleanupWanted = timeToCleanUp_;
    if (nextTarget_) running = nextTarget_->endpointDisplayName();
  }
  return fail(errorDomain(), kErrorJobRunning,
              cleanupWanted ? fmt::format("Unreferenced objects at {} are being removed", running)
                            : fmt::format("A backup to {} is running", running));
}

Result<void> BackupWorker::startWorkOnTarget(const Target& target, bool validateAndEnforceBudget) {
  MainLoop::assertMainThread();
  VOG_TRYV(checkVersionAndBusy(false));
  LogDebug("startWorkOnTarget:{} validateAndEnforceBudget:{}", target.description(),
           validateAndEnforceBudget ? "YES" : "NO");
  errorMessagesByBucketUUID_.clear();
  {
    // The four values change together under the lock, so the thread cannot pair the new target
    // with the old flags. One of the two time flags is set and the other cleared, since backupMain
    // decides by timeToCleanUp_ alone which kind of job it runs.
    std::lock_guard lock(conditionMutex_);
    nextTarget_ = target;
    validateAndEnforceBudget_ = validateAndEnforceBudget;
    timeToBackUp_ = true;
    timeToCleanUp_ = false;
  }
  // Busy is raised here and not when the thread picks the job up; otherwise a second request in
  // between would pass the check and overwrite nextTarget_. The notification may find the thread
  // not yet waiting, and nothing is lost, because the wait tests the flags first.
  setBusy(true);
  backupCondition_.notify_all();
  return {};
}

Result<void> BackupWorker::startCleanupOnTarget(const Target& target) {
  MainLoop::assertMainThread();
  VOG_TRYV(checkVersionAndBusy(true));
  errorMessagesByBucketUUID_.clear();
  {
    std::lock_guard lock(conditionMutex_);
    nextTarget_ = target;
    validateAndEnforceBudget_ = false;
    timeToBackUp_ = false;
    timeToCleanUp_ = true;
  }
  setBusy(true);
  backupCondition_.notify_all();
  return {};
}

// Ends nothing by itself. A running backup fails at its next call back and is then started again
// for the same destination. With no job running the flag stays up, and the next backup reads it as
// its `reset` argument, unless a cleanup comes first and clears it.
void BackupWorker::reset() {
  MainLoop::assertMainThread();
  LogInfo("resetting BackupWorker");
  restartRequested_ = true;
  changed("restartRequested");
}

// The job ends at the helper's next call back and is then reported as stopped, not as failed. The
// next job clears the flag when it starts.
void BackupWorker::stop() { stopRequested_ = true; }

// nextTarget_ and validateAndEnforceBudget_ are left as they were, so the same request runs again.
void BackupWorker::restartWork() {
  errorMessagesByBucketUUID_.clear();
  {
    std::lock_guard lock(conditionMutex_);
    timeToBackUp_ = true;
    timeToCleanUp_ = false;
  }
  setBusy(true);
  backupCondition_.notify_all();
}

void BackupWorker::applicationDidFinishLaunching() { setBusy(false); }

// ---- The thread

void BackupWorker::sleepAfterJob(const std::stop_token& stopToken) {
  // Mutex and condition are local and nobody notifies them, and the predicate is always false: the
  // wait ends when pauseAfterJob has passed or at once when the thread is asked to stop.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stopToken, options_.pauseAfterJob, [] { return false; });
}

void BackupWorker::backupMain(std::stop_token stopToken) {
  while (!stopToken.stop_requested()) {
    std::optional<Target> taken;
    bool cleanup = false;
    bool validate = false;
    {
      std::unique_lock lock(conditionMutex_);
      // False comes back only when the thread was asked to stop and no job is pending.
      if (!backupCondition_.wait(lock, stopToken, [this] { return timeToBackUp_ || timeToCleanUp_; })) return;
      // Copied under the lock, so the job keeps its own target whatever nextTarget_ becomes
      // meanwhile. The flags are not cleared until the job is over.
      taken = *nextTarget_;
      cleanup = timeToCleanUp_;
      validate = validateAndEnforceBudget_;
    }
    const Target& target = *taken;
    LogDebug("BackupWorker main thread was signaled");
    {
      // A second copy with its own lock, for the pause rules on the main thread and the folder
      // reports on this one, neither of which should depend on conditionMutex_.
      std::lock_guard lock(currentTargetMutex_);
      currentTarget_ = target;
    }

    if (cleanup) {
      const auto computerUUID = appConfig_.computerUUIDForTargetUUID(target.targetUUID());
      MainLoop::runAndWait([&] {
        // A cleanup takes no reset, so a request left from before is dropped here along with an
        // old stop.
        restartRequested_ = false;
        stopRequested_ = false;
        AgentNotification n("cleanupDidStart");
        n.set("targetUUID", target.targetUUID()).set("computerUUID", computerUUID.value_or(""));
        delegate_.backupWorkerPostedNotification(n);
      });
      const CommitterJobResult result = runJob(Command::Cleanup, target, false);
      MainLoop::runAndWait([&] {
        {
          // The flag falls before busy does. A cleanup accepted from then on, even by the
          // scheduler call below, sets it anew and is taken after the sleep; cleared later, that
          // request would be wiped out.
          std::lock_guard lock(conditionMutex_);
          timeToCleanUp_ = false;
        }
        setBusy(false);
        if (result) setStatusMessage("");
        delegate_.backupWorkerPostedNotification(AgentNotification(result ? "cleanupDidSucceed" : "cleanupDidFail"));
        if (backupScheduler_) backupScheduler_->backupWorkerDidFinish();
      });
      sleepAfterJob(stopToken);
      continue;
    }

    // Must be read before workerThreadDidStart, which clears the flag.
    const bool reset = restartRequested_;
    MainLoop::runAndWait([&] {
      workerThreadDidStart(target);
      resetPausedAndPauseReason();
    });
    const CommitterJobResult result = backUpAndValidate(reset, target, validate);
    {
      std::lock_guard lock(conditionMutex_);
      // After a reset the flag stays up, so the loop takes the same target again without a new
      // request, this time with `reset` true. Otherwise it is cleared here, while the worker is
      // still busy and ordinary requests are refused.
      if (!restartRequested_) timeToBackUp_ = false;
    }
    // Unlike a cleanup, a backup sleeps before it reports its end, so the worker counts as busy
    // during pauseAfterJob as well.
    sleepAfterJob(stopToken);
    MainLoop::runAndWait([&] {
      if (result) {
        backupWorkerDidSucceed();
      } else {
        // A failed result may hold no error at all, hence the stand-by text.
        backupWorkerDidFail(result.error().value_or(Error(errorDomain(), -1, "unknown BackupWorker error")));
      }
      resetPausedAndPauseReason();
    });
  }
}

void BackupWorker::workerThreadDidStart(const Target& target) {
  setStatusMessage(pauseConfig_.isPaused() ? "Paused" : "Starting backup to " + target.endpointDisplayName());
  setBusy(true);
  restartRequested_ = false;
  stopRequested_ = false;
  backgroundThreadProgress_ = 0;
  backgroundThreadTotal_ = 0;
  setProgressAndTotal(0, 0);
  setWorkError(std::nullopt);
}

void BackupWorker::backupWorkerDidSucceed() {
  // Busy has to fall before the scheduler is told below: it may start a due job within that call,
  // and checkVersionAndBusy would refuse it.
  setBusy(false);
  backgroundThreadProgress_ = 0;
  backgroundThreadTotal_ = 0;
  setProgressAndTotal(0, 0);
  setStatusMessage("");
  setWorkError(std::nullopt);
  delegate_.checkForCrashReport();
  delegate_.backupWorkerPostedNotification(AgentNotification("backupWorkerDidSucceed"));
  if (backupScheduler_) backupScheduler_->backupWorkerDidFinish();
}

// A failure has three readings, tested in this order: a reset keeps the worker busy and runs the
// job again, a stop clears the error and posts "backupWorkerDidStop", and only what is left is
// shown as a real error.
void BackupWorker::backupWorkerDidFail(const Error& error) {
  backgroundThreadProgress_ = 0;
  backgroundThreadTotal_ = 0;
  setProgressAndTotal(0, 0);
  if (restartRequested_) {
    setWorkError(std::nullopt);
    std::weak_ptr<int> alive = alive_;
    // The delay lets this call return first. The alive_ check covers a worker destroyed within
    // those 100 milliseconds.
    MainLoop::postAfter(std::chrono::milliseconds(100), [this, alive] {
      if (alive.lock()) restartWork();
    });
  } else {
    setBusy(false);
    setStatusMessage("");
    if (stopRequested_) {
      setWorkError(std::nullopt);
      delegate_.backupWorkerPostedNotification(AgentNotification("backupWorkerDidStop"));
    } else {
      setWorkError(error);
      delegate_.backupWorkerPostedNotification(AgentNotification("backupWorkerDidFail"));
    }
  }
  delegate_.checkForCrashReport();
  if (backupScheduler_) backupScheduler_->backupWorkerDidFinish();
}

// The steps run in a fixed order: start date, backup, finish date, report, e-mail, then validation
// if asked for. The returned failure is that of the backup or, when the backup went well, that of
// the validation.
CommitterJobResult BackupWorker::backUpAndValidate(bool reset, const Target& target, bool validate) {
  const auto computerUUID = appConfig_.computerUUIDForTargetUUID(target.targetUUID());
  {
    AgentNotification n("committerDidStart");
    n.set("targetUUID", target.targetUUID()).set("computerUUID", computerUUID.value_or(""));
    postAndWait(std::move(n));
  }
  MainLoop::runAndWait([&] {
    // Recorded before the work and whatever its outcome. The scheduler counts from the last start,
    // so a destination that keeps failing waits for its next turn instead of being due again at
    // once.
    if (backupScheduler_) backupScheduler_->setLastBackupStartDate(Date::now(), target);
  });

  std::unique_ptr<IdleSleepInhibitor> inhibitor;
  if (appConfig_.preventSleepDuringBackup()) {
    LogDebug("preventing sleep during backup");
    // The assertion is made and released on the main thread. Without it the backup still runs, but
    // the computer may fall asleep in the middle.
    MainLoop::runAndWait([&] {
      if (auto made = IdleSleepInhibitor::create()) {
        inhibitor = std::move(*made);
      } else {
        LogWarn("error creating PM assertion for disabling idle sleep");
      }
    });
  }

  LogDetail("starting backup of {}", target.description());
  S3WriteLog::sharedS3WriteLog().deleteLog();
  // These tallies belong to one job. The helper's reports fill them on this same thread while
  // runJob is under way, so they need no lock, but what the last job left must go first.
  itemsNotBackedUp_ = 0;
  filesReadAgain_.clear();
  folderNotes_.clear();
  failedFolders_.clear();

  CommitterJobResult result;
  std::vector<Bucket> buckets;
  std::map<std::string, BackedUpFolders::Folder> recordedFolders;
  if (!computerUUID) {
    LogWarn("no computerUUID for {}", target.description());
  } else {
    // runJob builds its own parameters. Making them here as well shows a missing secret, salt or
    // password before the folder lists are read.
    auto bps = newBackupParamSet(target);
    if (!bps) {
      result = std::unexpected(std::optional<Error>(bps.error()));
    } else {
      // A list that cannot be read stays empty and does not hold up the job; the list serves the
      // notices and the e-mail report.
      if (auto list = Bucket::bucketsWithTarget(target, *computerUUID, false, this)) buckets = std::move(list->buckets);
      // A folder that dropped out of the destination's list is named only
      // in this computer's record of what it backed up there, which the job
      // forgets it from once it has told it: read before the job.
      BackedUpFolders record(target.targetUUID(), *computerUUID);
      // The job fails on a record it cannot read, and says why.
      if (record.load()) recordedFolders = record.folders();
      // Setting the variable at all, even to an empty text, leaves the commit out and keeps the
      // result a success, while dates, notices and validation go on as usual.
      if (std::getenv("SKIP_BACKUP") == nullptr) result = runJob(Command::Commit, target, reset);
    }
  }

  if (inhibitor) {
    MainLoop::runAndWait([&] {
      if (!inhibitor->release()) LogWarn("error releasing PM assertion for disabling idle sleep");
      inhibitor.reset();
    });
  }
  MainLoop::runAndWait([&] {
    // Recorded for a failed backup too: the date says when the job ended, not that it worked.
    if (backupScheduler_) backupScheduler_->setLastBackupFinishDate(Date::now(), target);
  });

  std::optional<Error> failure;
  if (result) {
    LogDetail("finished backup of {}", target.description());
    AgentNotification n(buckets.empty() ? "committerDidSucceedNoFolders" : "committerDidSucceed");
    n.set("target", target);
    // A success with entries left out must not read as a full one.
    if (itemsNotBackedUp_ > 0) {
      LogWarn("{} of {}", itemsNotBackedUpDescription(itemsNotBackedUp_), target.description());
      n.set("itemsNotBackedUp", static_cast<std::int64_t>(itemsNotBackedUp_));
    }
    // A file read again by every backup (one that another program keeps
    // open for writing, say) costs a read each time: the job says which and
    // why.
    FilesReadAgain readAgain;
    // Adds up the folders' records. Each folder has one entry, its latest, so no file is counted
    // twice for being announced and then reported.
    for (const auto& [uuid, files] : filesReadAgain_) readAgain.add(files);
    if (!readAgain.empty()) {
      const std::string description = readAgain.description();
      LogInfo("backup of {}: {}", target.description(), description);
      n.set("filesReadAgain",
            static_cast<std::int64_t>(std::min<std::uint64_t>(readAgain.count(), kMaxItemsNotBackedUp)));
      n.set("filesReadAgainDescription", description);
    }
    // Backed up, and yet something the user should hear of (another set-up
    // of this computer at work at the same time).
    if (!folderNotes_.empty()) {
      std::string notes;
      for (const std::string& note : folderNotes_) notes += (notes.empty() ? "" : "\n") + note;
      n.set("notes", notes);
    }
    postAndWait(std::move(n));
  } else {
    failure = result.error().value_or(Error("CommitterErrorDomain", -1, "unknown error"));
    // The helper only counts the failed folders; the owner is told which
    // and why.
    if (failure->isErrorWithDomain(Committer::errorDomain(), Committer::kErrorFoldersFailed) &&
        !failedFolders_.empty() && computerUUID) {
      // Only the text is replaced. Domain and code stay, so whoever tests for kErrorFoldersFailed
      // still recognizes the error.
      failure = Error(failure->domain(), failure->code(), failedFoldersDescription(recordedFolders, buckets));
    }
    postAndWait(failNotice(*failure, target));
    LogDebug("backup error for {}: {}", target.description(), failure->description());
    LogError("backup error for {}: {}", target.description(), failure->description());
  }

  // No report for a job that was stopped or is about to run again; the repeated run sends its own.
  if (!restartRequested_ && !stopRequested_ && appConfig_.emailEnabled()) {
    MainLoop::runAndWait([&] { delegate_.sendEmailReport(target, buckets, failure); });
  }

  // Taken before the validation, so the recorded date is when it began and a long run does not
  // push the next one back by its own length.
  const Date validationTime = Date::now();
  if (validate) {
    // Validation is passed over after a failed backup, after an abort, and while
    // myBackupAppIsRunning() says yes.
    if (!failure && !abortRequested() && !AgentApp::myBackupAppIsRunning()) {
      postAndWait(AgentNotification("budgetEnforcerDidStart"));
      MainLoop::runAndWait([&] { setProgressAndTotal(0, 0); });
      if (!computerUUID) {
        LogWarn("no computerUUID for {}", target.description());
      } else {
        LogDetail("starting validation/enforcement of {}", target.description());
        MainLoop::runAndWait([&] { enforcementInProgress_ = true; });
        CommitterJobResult enforced = runJob(Command::Enforce, target, false);
        LogDetail("finished enforcement of {}", target.description());
        MainLoop::runAndWait([&] { enforcementInProgress_ = false; });
        if (!enforced) {
          const Error e = enforced.error().value_or(Error("CommitterErrorDomain", -1, "unknown enforcement error"));
          // An abort leaves `failure` empty, so the backup that went before still counts as a
          // success.
          if (e.code() == ErrorCode::AbortRequested) {
            LogDetail("enforcement aborted: {}", e.description());
          } else {
            postAndWait(failNotice(e, target));
            LogDebug("enforcement error: {}", e.description());
            LogError("enforcement error: {}", e.description());
            failure = e;
          }
        } else {
          LogDetail("enforcement succeeded");
        }
      }
    }
    // The date moves on even when the validation failed or was passed over. If it stayed, the
    // scheduler would find the validation still due after this job and start again at once.
    MainLoop::runAndWait([&] {
      if (backupScheduler_) backupScheduler_->setLastEnforceDate(validationTime, target);
    });
  }
  if (failure) return std::unexpected(failure);
  return {};
}

CommitterJobResult BackupWorker::runJob(Command command, const Target& target, bool reset) {
  auto bps = newBackupParamSet(target);
  if (!bps) return std::unexpected(std::optional<Error>(bps.error()));
  const auto runnerCommand = command == Command::Commit    ? CommitterJobRunner::Command::Commit
                             : command == Command::Enforce ? CommitterJobRunner::Command::Enforce
                                                           : CommitterJobRunner::Command::Cleanup;
  // This thread stays in run() until the job is over, with the worker itself answering the
  // helper's calls. runningHelper_ is how quit(), on the main thread, reaches the process
  // meanwhile.
  CommitterJobResult result = CommitterJobRunner::run(runnerCommand, *bps, *this, reset, options_.helperPath,
                                                      &runningHelper_);
  // A helper that quitting had to end did not crash: its job was stopped.
  if (!result && helperEndedOnQuit_) return std::unexpected(std::optional<Error>(abortError()));
  return result;
}

// Collects what a job needs and fails early, with the precise error, when a part is missing.
Result<BackupParamSet> BackupWorker::newBackupParamSet(const Target& target) {
  const auto computerUUID = appConfig_.computerUUIDForTargetUUID(target.targetUUID());
  if (!computerUUID) return fail(errorDomain(), -1, "no computerUUID for " + target.description());
  // Read for its error alone: the secret is not put into the parameters. The encryption password
  // below is treated the same way.
  VOG_TRYV(target.secret());
  VogSalt salt(target, *computerUUID);
  VOG_TRY(saltBytes, salt.saltWithTargetConnectionDelegate(this));
  // The salt is saved again each time it has been read, and a job does not start if that fails.
  VOG_TRYV(salt.saveSalt(saltBytes, this));
  LogDebug("newBackupParamSet: nextTarget={} endpoint={} path={}", target.targetUUID(),
           target.endpoint().absoluteString(), target.endpoint().path());
  // The password is looked up by the last part of the endpoint's path and the computer's UUID, so
  // an endpoint path of "/backups/mac/" asks for "mac".
  if (auto password = AppKeychain::shared().encryptionPasswordForS3BucketName(
          lastPathComponent(target.endpoint().path()), *computerUUID);
      !password) {
    return fail(password.error());
  }
  return BackupParamSet(appConfig_.bcLogLevel(), target, *computerUUID, appConfig_.uploadInParallel(),
                        appConfig_.thinBackups());
}

// ---- Pause rules (main thread)

bool BackupWorker::hourIsInPauseWindow(std::uint32_t fromHour, std::uint32_t toHour, int hour) {
  const auto h = static_cast<std::uint32_t>(hour);
  // The start hour belongs to the window and the end hour does not: 9 to 17 pauses from 9:00 until
  // 16:59. With 22 to 6 the window crosses midnight and holds 22, 23 and 0 to 5. Equal hours mean
  // no window, not a whole day.
  if (fromHour < toHour) return fromHour <= h && h < toHour;
  if (fromHour > toHour) return h >= fromHour || h < toHour;
  return false;
}

// The first rule that applies gives the reason: the user's pause, battery power, the wifi network,
// then the destination's hours. It must run on the main thread, and it runs again during a job, so
// a pause can begin or end midway.
void BackupWorker::resetPausedAndPauseReason() {
  const time_t now = ::time(nullptr);
  tm parts{};
  ::localtime_r(&now, &parts);
  const int hour = parts.tm_hour;
  std::optional<Target> target;
  {
    // Copied so that the lock is not held while the delegate and the network are asked.
    std::lock_guard lock(currentTargetMutex_);
    target = currentTarget_;
  }

  bool paused = false;
  std::string reason;
  if (pauseConfig_.isPaused()) {
    const QDateTime resume = QDateTime::fromMSecsSinceEpoch(pauseConfig_.resumeDate().millisSince1970());
    reason = "Paused until " + QLocale().toString(resume, QLocale::ShortFormat).toStdString();
    paused = true;
  } else if (delegate_.pauseOnBattery() && delegate_.onBatteryPower()) {
    reason = "Paused while on battery power";
    paused = true;
  } else if (appConfig_.useSpecificWirelessNetworks() && NetworkInterface::isWifiActive() &&
             !WirelessNetwork::isCurrentWirelessNetworkSelected()) {
    reason = "Paused because this wifi network is not enabled for backups";
    paused = true;
  } else if (target && target->targetSchedule().pauseDuringWindow() &&
             hourIsInPauseWindow(target->targetSchedule().pauseFromHour(), target->targetSchedule().pauseToHour(),
                                 hour)) {
    reason = fmt::format("Paused while the hour is between {:02d}:00 and {:02d}:00",
                         target->targetSchedule().pauseFromHour(), target->targetSchedule().pauseToHour());
    paused = true;
  }
  {
    // Both values change under one lock, so committerPauseRequested cannot pair a pause with the
    // reason of another. The delegate is told after the lock is free, even when nothing changed.
    std::lock_guard lock(pauseLock_);
    pauseReason_ = reason;
    paused_ = paused;
  }
  changed("pauseReason");
  changed("paused");
}

// The worker counts in the background values and this copies them, on the main thread, into the
// ones that are announced. Thousands of small reports thus become about one update a second.
void BackupWorker::updateProgressAndTotalFromBackgroundValues() {
  const std::uint64_t progress = backgroundThreadProgress_;
  const std::uint64_t total = backgroundThreadTotal_;
  setProgressAndTotal(progress, total_ != total ? total : total_);
}

// ---- Answers (worker thread)

bool BackupWorker::committerShouldRetryOnTransientError(Error& error) {
  if (abortRequested()) {
    // The transient error is replaced, so that the caller reports the abort and not the network
    // trouble it happened to meet.
    error = abortError();
    return false;
  }
  return true;
}

bool BackupWorker::targetConnectionShouldRetryOnTransientError(Error& error) {
  return committerShouldRetryOnTransientError(error);
}

Result<PauseAnswer> BackupWorker::committerPauseRequested() {
  if (abortRequested()) return fail(abortError());
  const double now = nowSeconds();
  // The helper may ask very often, so the rules are worked out at most once a second and the last
  // answer is repeated in between.
  if (now - lastPauseCheckTime_ > 1.0) {
    lastPauseCheckTime_ = now;
    MainLoop::runAndWait([this] { resetPausedAndPauseReason(); });
  }
  std::lock_guard lock(pauseLock_);
  return PauseAnswer{paused_, pauseReason_};
}

Result<bool> BackupWorker::missingRRSObjectFinderPauseRequested() {
  if (abortRequested()) return fail(abortError());
  // Only the user's own pause counts here; battery, wifi and the hour window do not.
  return pauseConfig_.isPaused();
}

Result<void> BackupWorker::committerAddedToTotal(std::uint64_t bytes) {
  if (abortRequested()) return fail(abortError());
  // Each amount is counted at once; only the display is held back to once a second. The time of
  // the last update is shared with the transfer and status reports, so any of them delays the
  // next.
  backgroundThreadTotal_ += bytes;
  const double now = nowSeconds();
  if (now - lastNotificationTime_ > 1.0) {
    lastNotificationTime_ = now;
    MainLoop::runAndWait([this] { updateProgressAndTotalFromBackgroundValues(); });
  }
  return {};
}

Result<void> BackupWorker::committerStatusMessageDidChange(const std::string& message) {
  if (abortRequested()) return fail(abortError());
  lastNotificationTime_ = nowSeconds();
  MainLoop::runAndWait([&] { setStatusMessage(message); });
  return {};
}

Result<void> BackupWorker::committerAddedToTransferred(std::uint64_t bytes, bool notifyImmediate,
                                                       std::optional<HTTPThrottle>* httpThrottle) {
  if (abortRequested()) return fail(abortError());
  backgroundThreadProgress_ += bytes;
  const double now = nowSeconds();
  // notifyImmediate gets past the one-second limit, for an amount that must show without waiting
  // for another report.
  if (notifyImmediate || now - lastNotificationTime_ > 1.0) {
    lastNotificationTime_ = now;
    MainLoop::runAndWait([this] { updateProgressAndTotalFromBackgroundValues(); });
  }
  // A caller that wants no throttle passes null. Others get the current settings with every
  // report, so a change takes effect in the middle of a job. A negative rate is passed on as 0.
  if (httpThrottle != nullptr) {
    *httpThrottle = HTTPThrottle(appConfig_.selectedThrottleIndex(),
                                 static_cast<std::uint64_t>(std::max<std::int32_t>(0, appConfig_.throttleKBPS())));
  }
  return {};
}

void BackupWorker::committerSubtractedFromTransferred(std::uint64_t bytes) {
  const std::uint64_t current = backgroundThreadProgress_;
  // The counter is unsigned, so taking more than it holds would wrap it to a huge number; such an
  // amount is ignored. With 10 bytes counted, giving back 4 leaves 6, and giving back 12 leaves
  // 10.
  if (bytes < current) backgroundThreadProgress_ = current - bytes;
  MainLoop::runAndWait([this] { updateProgressAndTotalFromBackgroundValues(); });
}

void BackupWorker::headBlobKeyForBucket(const Bucket& bucket, const std::optional<BlobKey>& from, const BlobKey& to,
                                        bool rewrite) {
  AgentNotification n("repoHeadWasModified");
  n.set("targetUUID", bucket.target().targetUUID())
      .set("computerUUID", bucket.computerUUID().value_or(""))
      .set("bucketUUID", bucket.bucketUUID().value_or(""));
  // Receivers must expect the old head's two values to be absent, as they are set only when there
  // was an old head.
  if (from) {
    n.set("oldHeadSHA1", from->sha1()).set("oldHeadStretchEncryptionKey", from->stretchEncryptionKey());
  }
  n.set("headSHA1", to.sha1()).set("headStretchEncryptionKey", to.stretchEncryptionKey()).set("isRewrite", rewrite);
  LogDebug("sending repoHeadWasModified notification (rewrite={})", rewrite ? "YES" : "NO");
  std::weak_ptr<int> alive = alive_;
  // Queued in order, each posted 3 seconds after it was reported.
  MainLoop::postAfter(std::chrono::milliseconds(3000), [this, alive, n = std::move(n)] {
    if (alive.lock()) delegate_.backupWorkerPostedNotification(n);
  });
}

void BackupWorker::headBlobKeyWasDeletedForBucket(const Bucket& bucket) {
  LogDebug("sending repoHeadWasDeleted notification");
  AgentNotification n("repoHeadWasDeleted");
  n.set("targetUUID", bucket.target().targetUUID())
      .set("computerUUID", bucket.computerUUID().value_or(""))
      .set("bucketUUID", bucket.bucketUUID().value_or(""));
  post(std::move(n));
}

void BackupWorker::bucketCommitterDidSucceedForBucketUUID(const std::string& bucketUUID) {
  std::string targetUUID;
  {
    std::lock_guard lock(currentTargetMutex_);
    if (currentTarget_) targetUUID = currentTarget_->targetUUID();
  }
  MainLoop::runAndWait([&] {
    // The message is removed before the notification goes out, so a receiver that looks up the
    // folder's errors no longer finds the old one.
    errorMessagesByBucketUUID_.erase(bucketUUID);
    AgentNotification n("bucketCommitterDidSucceed");
    n.set("targetUUID", targetUUID).set("bucketUUID", bucketUUID);
    post(std::move(n));
  });
}

void BackupWorker::bucketCommitterDidFailForBucketUUID(const std::string& bucketUUID, const Error& error) {
  std::string targetUUID;
  {
    std::lock_guard lock(currentTargetMutex_);
    if (currentTarget_) targetUUID = currentTarget_->targetUUID();
  }
  // Kept beside the message map because failedFoldersDescription needs the whole error, in the
  // order of failure, and reads it on this thread. An empty description is filled in here so that
  // the final text does not end in nothing.
  failedFolders_.emplace_back(
      bucketUUID, error.description().empty() ? Error(error.domain(), error.code(), "Unknown error") : error);
  MainLoop::runAndWait([&] {
    errorMessagesByBucketUUID_[bucketUUID] = error.description().empty() ? "Unknown error" : error.description();
    AgentNotification n("bucketCommitterDidFail");
    n.set("targetUUID", targetUUID)
        .set("bucketUUID", bucketUUID)
        .set("errorDomain", error.domain())
        .set("errorCode", static_cast<std::int64_t>(static_cast<std::int32_t>(error.code())))
        .set("errorDescription", error.description());
    post(std::move(n));
  });
}

std::string BackupWorker::itemsNotBackedUpDescription(std::uint64_t count) {
  return fmt::format("{} item{} could not be backed up", count, count == 1 ? "" : "s");
}

namespace {

// The first line of a failed folder's account, reason first, and what
// follows on the next line ("" for nothing); nothing at all when its
// reason has no words of its own here.
struct FailedFolderWords {
  std::string headline;
  std::string detail;
};

std::optional<FailedFolderWords> wordsForFailedFolder(const BackupWorker::FailedFolder& folder) {
  const Error& e = folder.error;
  // The whole set went: the reason names every folder itself.
  if (e.isErrorWithDomain(Committer::errorDomain(), Committer::kErrorBackupSetLost) && !e.description().empty()) {
    std::string reason = e.description();
    // Only a plain a to z is raised; a digit, a capital or the first byte of a longer character
    // stays as it is.
    if (reason.front() >= 'a' && reason.front() <= 'z') reason.front() = static_cast<char>(reason.front() - 'a' + 'A');
    return FailedFolderWords{std::move(reason), ""};
  }
  if (folder.name.empty()) return std::nullopt;
  if (e.isErrorWithDomain(Committer::errorDomain(), Committer::kErrorFolderNoLongerAtDestination)) {
    return FailedFolderWords{
        fmt::format("Folder {} is no longer at the destination", folder.name),
        folder.path.empty()
            ? "It will not be backed up unless it is added again"
            : fmt::format("It was backed up from {} and will not be backed up unless it is added again", folder.path)};
  }
  // The folder's own path could not be found on this computer: at the
  // backup's first look at it, or (the helper's own judgement) while it
  // was read.
  const std::string place = folder.path.empty() ? std::string() : fmt::format(": {}", folder.path);
  // ENOENT alone is not enough, as a file inside the folder can give it too. It is read as a lost
  // folder only when the folder's own path was also found missing.
  if (e.isErrorWithDomain(kUnixErrorDomain, ENOENT) && folder.pathMissing) {
    return FailedFolderWords{fmt::format("Folder {}{} no longer exists", folder.name, place), ""};
  }
  if (e.isErrorWithDomain(CommitGenerator::errorDomain(), CommitGenerator::kErrorVolumeNotMounted)) {
    return FailedFolderWords{fmt::format("Folder {}{} was removed or unmounted during the backup", folder.name, place),
                             ""};
  }
  // Without words of its own the reason is left to the caller, which quotes the error's text
  // instead.
  return std::nullopt;
}

}  // namespace

// Only the first failure is spelled out; the others are counted. If folder Docs at /data/Docs is
// gone and two more failed, the text is "Folder Docs: /data/Docs no longer exists, and 2 more
// folders failed", then the hint to open the application if it is installed.
std::string BackupWorker::failedFoldersDescription(const std::vector<FailedFolder>& failed,
                                                   bool mainApplicationInstalled) {
  if (failed.empty()) return "";
  const FailedFolder& first = failed.front();
  const std::string& reason = first.error.description();
  // Needs the early return above: for an empty list the unsigned subtraction would wrap.
  const std::size_t more = failed.size() - 1;
  const std::string openApp = mainApplicationInstalled ? "; Open Vog to view" : "";
  if (auto words = wordsForFailedFolder(first)) {
    std::string text = words->headline;
    if (more > 0) text += fmt::format(", and {} more folder{} failed", more, more == 1 ? "" : "s");
    text += openApp;
    if (!words->detail.empty()) text += "\n" + words->detail;
    return text;
  }
  // The general wording quotes the error: "Folder Docs and 2 more failed: reason". Without a name
  // the number is that of all folders, first included: "3 folders failed, the first: reason".
  if (!first.name.empty()) {
    return (more == 0 ? fmt::format("Folder {} failed: {}", first.name, reason)
                      : fmt::format("Folder {} and {} more failed: {}", first.name, more, reason)) +
           openApp;
  }
  return (more == 0 ? fmt::format("A folder failed: {}", reason)
                    : fmt::format("{} folders failed, the first: {}", failed.size(), reason)) +
         openApp;
}

std::string BackupWorker::failedFoldersDescription(const std::map<std::string, BackedUpFolders::Folder>& recorded,
                                                   const std::vector<Bucket>& buckets) const {
  // The record comes first and the current list overwrites it, so a listed folder shows its
  // present name and path, while one that dropped out of the list keeps the recorded ones.
  std::map<std::string, BackedUpFolders::Folder> known = recorded;
  for (const Bucket& bucket : buckets) {
    if (!bucket.bucketUUID() || !bucket.bucketName()) continue;
    known.insert_or_assign(*bucket.bucketUUID(),
                           BackedUpFolders::Folder{*bucket.bucketName(), bucket.localPath().value_or("")});
  }
  std::vector<FailedFolder> failed;
  failed.reserve(failedFolders_.size());
  for (const auto& [uuid, error] : failedFolders_) {
    auto folder = known.find(uuid);
    if (folder == known.end()) {
      // In neither source: the empty name makes the text speak of "A folder" or of a number of
      // folders.
      failed.push_back({"", error});
    } else {
      struct stat st {};
      const std::string& path = folder->second.path;
      // lstat looks at the path itself, so a symbolic link whose target is gone still counts as
      // there. A folder without a known path is not called missing.
      failed.push_back({folder->second.name, error, path, !path.empty() && ::lstat(path.c_str(), &st) != 0});
    }
  }
  return failedFoldersDescription(failed, AgentApp::mainApplicationIsInstalled());
}

void BackupWorker::bucketCommitterCouldNotBackUpItemsForBucketUUID(const std::string& bucketUUID, std::uint64_t count,
                                                                   const std::vector<std::string>& firstPaths,
                                                                   const std::vector<std::string>& firstReasons) {
  if (count == 0) return;
  // Each count is bounded where it is read; the sum saturates all the same,
  // so that no run of messages can wrap it to a small number.
  itemsNotBackedUp_ =
      count > kMaxItemsNotBackedUp - itemsNotBackedUp_ ? kMaxItemsNotBackedUp : itemsNotBackedUp_ + count;
  std::string targetUUID;
  {
    std::lock_guard lock(currentTargetMutex_);
    if (currentTarget_) targetUUID = currentTarget_->targetUUID();
  }
  std::string description = itemsNotBackedUpDescription(count);
  if (!firstPaths.empty()) {
    description += ": ";
    // The two lists are matched by position, and a path beyond the end of the reasons gets an
    // empty one. The closing dots appear when more items failed than are named, for example 5
    // counted and 3 listed.
    for (std::size_t i = 0; i < firstPaths.size(); ++i) {
      description += (i == 0 ? "" : ", ") +
                     CommitterDelegate::itemWithReason(firstPaths[i], i < firstReasons.size() ? firstReasons[i] : "");
    }
    if (count > firstPaths.size()) description += ", ...";
  }
  LogWarn("folder {}: {}", bucketUUID, description);
  // Recorded like a folder's failure (the e-mail report, the service's
  // error query, the menu), with a code of its own and the count, so that
  // what is shown can say how many items are missing.
  MainLoop::runAndWait([&] {
    errorMessagesByBucketUUID_[bucketUUID] = description;
    AgentNotification n("bucketCommitterDidFail");
    n.set("targetUUID", targetUUID)
        .set("bucketUUID", bucketUUID)
        .set("errorDomain", std::string(errorDomain()))
        .set("errorCode", kErrorItemsNotBackedUp)
        .set("errorDescription", description)
        .set("itemCount", static_cast<std::int64_t>(count));
    post(std::move(n));
  });
}

void BackupWorker::bucketCommitterWillReadAgainForBucketUUID(const std::string& bucketUUID,
                                                             const FilesReadAgain& files) {
  LogDetail("folder {}: {}", bucketUUID, files.description());
  // Replaces the folder's earlier entry. The report after reading again does the same, so the
  // job's summary holds the outcome and not the forecast, unless the job ended before it.
  filesReadAgain_.insert_or_assign(bucketUUID, files);
}

void BackupWorker::bucketCommitterDidReadAgainForBucketUUID(const std::string& bucketUUID,
                                                            const FilesReadAgain& files) {
  if (files.changedCount() > 0) {
    LogDetail("folder {}: {} file{} read again had changed", bucketUUID, files.changedCount(),
              files.changedCount() == 1 ? "" : "s");
  }
  filesReadAgain_.insert_or_assign(bucketUUID, files);
}

void BackupWorker::bucketCommitterNoteForBucketUUID(const std::string& bucketUUID, const std::string& note) {
  LogWarn("folder {}: {}", bucketUUID, note);
  // Notes of all folders gather here in order and go out, one to a line, with the notice of a
  // successful backup; after a failed one they are only in the log.
  folderNotes_.push_back(note);
}

}  // namespace vog
