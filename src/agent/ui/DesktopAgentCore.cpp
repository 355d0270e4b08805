/*
 * Joins the settings, the user's pause, the backup worker and the scheduler to one controller.
 * Requests go down to the object that does the work; reports come back through observer and
 * delegate callbacks, which drop them while no controller is set. The scheduler is built on the
 * worker, so it is made after it and torn down before it, and the worker's own pointer to it is
 * cleared first. After shutdown() the scheduler is gone but the worker object remains, so
 * scheduler calls test for null and worker calls do not.
 */
#include "agent/ui/DesktopAgentCore.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

#include "agent/AppConfig.h"
#include "agent/BackupScheduler.h"
#include "agent/BackupWorker.h"
#include "agent/PowerSource.h"
#include "agent/DistantDates.h"
#include "agent/EmailReport.h"
#include "agent/MainLoop.h"
#include "agent/PauseConfig.h"
#include "agent/PauseController.h"
#include "agent/ui/AgentAppController.h"
#include "agent/ui/PauseWindow.h"
#include "destinations/Target.h"
#include "groundwork/shared/Computer.h"
#include "groundwork/shared/Log.h"
#include "groundwork/settings/UserDefaults.h"

namespace vog {

// Both settings objects are held by reference and must outlive this one, since the destructor
// still unregisters from them. The worker gets `*this` as its delegate before construction ends; a
// report that early finds controller_ null and is dropped.
DesktopAgentCore::DesktopAgentCore(AppConfig& appConfig, PauseConfig& pauseConfig, TargetFactory& targetFactory)
    : appConfig_(appConfig), pauseConfig_(pauseConfig) {
  appConfig_.addObserver(*this);
  pauseConfig_.addChangeListener(*this);
  worker_ = std::make_unique<BackupWorker>(appConfig_, pauseConfig_, *this, BackupWorker::Options{});
  scheduler_ = std::make_unique<BackupScheduler>(targetFactory, *worker_);
  // Each needs the other: the worker has to exist first, so it learns its scheduler afterwards,
  // through a pointer that owns nothing.
  worker_->setBackupScheduler(scheduler_.get());
  // The text is ignored here: the controller is only told of the change and can read it through
  // schedulerStatusMessage().
  scheduler_->setStatusMessageObserver([this](const std::string&) {
    if (controller_) controller_->schedulerStatusMessageDidChange();
  });
}

DesktopAgentCore::~DesktopAgentCore() {
  // Cleared first, so that reports made while the worker and scheduler wind down no longer reach
  // the controller.
  controller_ = nullptr;
  worker_->setBackupScheduler(nullptr);
  scheduler_.reset();
  worker_.reset();  // ends a running job and the worker's thread
  pauseConfig_.removeChangeListener(*this);
  appConfig_.removeObserver(*this);
}

Result<void> DesktopAgentCore::loadSettings() { return appConfig_.loadWithCreateNew(false); }
std::int32_t DesktopAgentCore::logLevel() const { return appConfig_.bcLogLevel(); }
bool DesktopAgentCore::statusItemVisible() const { return appConfig_.statusItemVisible(); }
bool DesktopAgentCore::appConfigPauseOnBattery() const { return appConfig_.pauseOnBattery(); }
bool DesktopAgentCore::growlOnSuccessfulBackup() const { return appConfig_.growlOnSuccessfulBackup(); }

bool DesktopAgentCore::agentChecksForAppUpdates() const { return appConfig_.agentChecksForAppUpdates(); }

void DesktopAgentCore::sendEmailReport(const Target& target, const std::vector<Bucket>& buckets,
                                       const std::optional<Error>& error) {
  // The worker thread waits for this call, so its folder errors hold still.
  EmailReport report(EmailReport::settingsOf(appConfig_), {});
  report.sendEmailWithTarget(Computer::name(), target.endpointDisplayName(), EmailReport::foldersOf(buckets), error,
                             worker_->errorMessagesByBucketUUID());
}

void DesktopAgentCore::checkForCrashReport() {
  if (controller_) controller_->checkForHelperCrashReport();
}

std::string DesktopAgentCore::computerUUIDForTargetUUID(const std::string& targetUUID) const {
  // An unknown destination gives an empty string, not an error.
  return appConfig_.computerUUIDForTargetUUID(targetUUID).value_or("");
}

void DesktopAgentCore::monitorSettingsForChanges() {
  if (auto watching = appConfig_.monitorForChanges(); !watching) {
    LogError("cannot watch {}: {}", appConfig_.configPath(), watching.error().description());
  }
}

bool DesktopAgentCore::pauseConfigIsPaused() const { return pauseConfig_.isPaused(); }
Date DesktopAgentCore::pauseResumeDate() const { return pauseConfig_.resumeDate(); }
// A resume date in the distant past ends the pause; the caller gets the setter's failure, if any.
Result<void> DesktopAgentCore::resumeFromPause() { return pauseConfig_.setResumeDate(kDistantPast); }

Result<void> DesktopAgentCore::showPauseWindow() {
  // Each call makes its own model. If the window is already open, run() only brings it forward and
  // this model goes unused.
  PauseController controller(pauseConfig_, UserDefaults::standardUserDefaults());
  return PauseWindow::run(controller);
}

AgentCore::WorkerState DesktopAgentCore::workerState() const {
  WorkerState state;
  state.busy = worker_->busy();
  state.paused = worker_->paused();
  state.enforcementInProgress = worker_->enforcementInProgress();
  state.workErrorOccurred = worker_->workErrorOccurred();
  state.progress = worker_->progress();
  state.total = worker_->total();
  // An empty message leaves the field at its default, as an absent error does below.
  if (std::string message = worker_->statusMessage(); !message.empty()) state.statusMessage = message;
  state.pauseReason = worker_->pauseReason();
  if (auto error = worker_->workError()) state.workErrorDescription = error->description();
  return state;
}

void DesktopAgentCore::stopWorker() { worker_->stop(); }
void DesktopAgentCore::resetWorker() { worker_->reset(); }
std::string DesktopAgentCore::schedulerStatusMessage() const { return scheduler_ ? scheduler_->statusMessage() : ""; }
std::optional<Date> DesktopAgentCore::lastBackupFinishDate() const {
  return scheduler_ ? scheduler_->lastBackupFinishDate() : std::nullopt;
}
Result<void> DesktopAgentCore::backUpTargetNow(const Target& target) {
  // shutdown() drops the scheduler, and a request made after that must not vanish silently, so it
  // ends as an error with code -1. enforceASAPForTarget() and resetTimer() return no result and
  // just do nothing then.
  if (!scheduler_) return fail(BackupWorker::errorDomain(), -1, "the agent is quitting");
  return scheduler_->backUpTargetNow(target);
}
Result<void> DesktopAgentCore::cleanUpTargetNow(const Target& target) {
  if (!scheduler_) return fail(BackupWorker::errorDomain(), -1, "the agent is quitting");
  return scheduler_->cleanUpTargetNow(target);
}
void DesktopAgentCore::enforceASAPForTarget(const Target& target) {
  if (scheduler_) scheduler_->enforceASAPForTarget(target);
}
void DesktopAgentCore::resetTimer() {
  if (scheduler_) scheduler_->resetTimer();
}

void DesktopAgentCore::applicationDidFinishLaunching() {
  // The worker is told first, because the scheduler may plan jobs for it from its own call on.
  worker_->applicationDidFinishLaunching();
  if (scheduler_) scheduler_->applicationDidFinishLaunching();
}

// When this returns, the worker has ended but its object stays until the destructor. If quit()
// reports false, the call never returns.
void DesktopAgentCore::shutdown(std::chrono::milliseconds helperWait) {
  // No new job may start while the running one ends: the scheduler goes first.
  worker_->setBackupScheduler(nullptr);
  scheduler_.reset();
  // The stop reaches the helper through the job; the worker gives it a
  // bounded time, then ends the helper itself.
  if (worker_->quit(helperWait)) return;
  // Its thread is held elsewhere (a destination that does not answer): the
  // process ends without waiting for it, so that quitting stays bounded and
  // the single-instance lock is given back with the process.
  LogError("the backup worker did not end; exiting without it");
  // _Exit runs no destructors or exit handlers and need not write out buffered output, so without
  // this flush the line just logged could be lost.
  std::fflush(nullptr);
  std::_Exit(1);
}

bool DesktopAgentCore::onBatteryPower() { return PowerSource::onBatteryPower(); }

// Goes by the type a value holds; one that is not a text, integer, flag or destination is left out
// of the map.
QVariantMap DesktopAgentCore::userInfoOf(const AgentNotification& notification) {
  QVariantMap map;
  for (const auto& [key, value] : notification.userInfo()) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      map.insert(QString::fromStdString(key), QString::fromStdString(*text));
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
      // D-Bus treats 32-bit and 64-bit integers as different types, so the width matters to a
      // listener: 5 under "errorCode" becomes a qint32, 5 under another key a qlonglong.
      if (key == "errorCode") {
        map.insert("errorCode", QVariant::fromValue<qint32>(static_cast<qint32>(*number)));
      } else {
        map.insert(QString::fromStdString(key), QVariant::fromValue<qlonglong>(*number));
      }
    } else if (const auto* flag = std::get_if<bool>(&value)) {
      map.insert(QString::fromStdString(key), *flag);
    } else if (const auto* target = std::get_if<Target>(&value)) {
      // The entry's own key gives way to this fixed one, so a second destination in the same
      // notification would replace the first.
      map.insert("targetUUID", QString::fromStdString(target->targetUUID()));
    }
  }
  return map;
}

// Routes by exact name. A name not listed, including one added later, falls to the last branch,
// where the controller hears only that the worker's state changed and the converted map goes
// unused.
void DesktopAgentCore::backupWorkerPostedNotification(const AgentNotification& notification) {
  if (!controller_) return;
  AgentAppController& c = *controller_;
  const std::string& name = notification.name();
  QVariantMap info = userInfoOf(notification);
  if (name == "committerDidStart") {
    c.committerDidStart(info);
  } else if (name == "committerDidSucceed") {
    c.committerDidSucceed(info);
  } else if (name == "committerDidSucceedNoFolders") {
    c.committerDidSucceedNoFolders(info);
  } else if (name == "committerDidFail") {
    c.committerDidFail(info);
  } else if (name == "bucketCommitterDidSucceed") {
    c.bucketCommitterDidSucceed(info);
  } else if (name == "bucketCommitterDidFail") {
    c.bucketCommitterDidFail(info);
  } else if (name == "budgetEnforcerDidStart") {
    c.budgetEnforcerDidStart(info);
  } else if (name == "find405sDidStart") {
    c.find405sDidStart();
  } else if (name == "find405sDidEnd") {
    c.find405sDidEnd();
  } else if (name == "repoHeadWasModified") {
    c.repoHeadWasModified(info);
  } else if (name == "repoHeadWasDeleted") {
    c.repoHeadWasDeleted(info);
  } else {
    // backupWorkerDidSucceed/Fail/Stop, cleanupDidStart/Fail/Succeed.
    c.workerStateDidChange();
  }
}

// The controller gets no value with the call; workerState() gives the current one. Keys that
// belong together share a callback, so paused and pauseReason reported one after the other call
// workerPausedDidChange() twice. Unknown keys are ignored.
void DesktopAgentCore::backupWorkerValueDidChange(std::string_view key) {
  if (!controller_) return;
  if (key == "busy") {
    controller_->workerBusyDidChange();
  } else if (key == "progress") {
    controller_->workerProgressDidChange();
  } else if (key == "total") {
    controller_->workerTotalDidChange();
  } else if (key == "statusMessage") {
    controller_->workerStatusMessageDidChange();
  } else if (key == "workErrorOccurred" || key == "workError") {
    controller_->workerErrorDidChange();
  } else if (key == "paused" || key == "pauseReason") {
    controller_->workerPausedDidChange();
  }
}

void DesktopAgentCore::appConfigValueDidChange(AppConfig&, std::string_view key) {
  if (controller_) controller_->settingsValueDidChange(std::string(key));
}

void DesktopAgentCore::pauseConfigDidChange(PauseConfig&) {
  if (controller_) controller_->pauseConfigDidChange();
}

void DesktopAgentCore::dispatch(std::function<void()> work) { MainLoop::post(std::move(work)); }

}  // namespace vog
