#include "agent/ui/AgentAppController.h"

#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>

#include <QAction>
#include <QCoreApplication>
#include <QDBusMessage>
#include <QFileInfo>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <filesystem>

#include "agent/BackupWorker.h"
#include "agent/UpdateCheck.h"
#include "agent/ui/AgentServiceObject.h"
#include "agent/ui/AmazonReachability.h"
#include "agent/ui/CrashReportController.h"
#include "agent/ui/SelectBackUpNowTargetController.h"
#include "agent/ui/SelectBudgetTargetController.h"
#include "agent/ui/SelectCleanupTargetController.h"
#include "agent/ui/StatusItemImageView.h"
#include "destinations/FolderWatcher.h"
#include "destinations/TargetFactory.h"
#include "engine/BackedUpFolders.h"
#include "engine/InProgress.h"
#include "groundwork/settings/AgentApp.h"
#include "groundwork/settings/BuildSettings.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/FlockFile.h"
#include "groundwork/shared/LowPriority.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/System.h"
#include "groundwork/settings/UserDefaults.h"

namespace vog {

namespace {

// A dictionary the agent builds itself stops at the first missing value, so
// that a missing value drops it and every key after it.
class OrderedInfo {
 public:
  OrderedInfo& add(const char* key, const std::optional<QVariant>& value) {
    if (closed_ || !value) {
      closed_ = true;
      return *this;
    }
    map_.insert(key, *value);
    return *this;
  }
  QVariantMap map() const { return map_; }

 private:
  QVariantMap map_;
  bool closed_ = false;
};

// Start-up ends before the settings give a log level: why it ended is
// written whatever the level, or an agent that never starts says nothing.
void logStartupFailure(const std::string& line) {
  detail::writeLogLine(LOG_LEVEL_ERROR, nullptr, __FILE__, __LINE__, line);
}

std::optional<QVariant> valueOf(const QVariantMap& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || !it->isValid()) return std::nullopt;
  return *it;
}

}  // namespace

AgentAppController::AgentAppController(Options options, AgentCore& core, TargetFactory& targets,
                                       ChooserPrompts& prompts, QDBusConnection sessionBus)
    : options_(std::move(options)), core_(core), targets_(targets), prompts_(prompts), bus_(std::move(sessionBus)) {
  menu_ = std::make_unique<QMenu>();
  menu_->setObjectName("VogStatusMenu");
}

AgentAppController::~AgentAppController() {
  bundleWatcher_.reset();  // its thread may be about to queue a look
  targets_.removeChangeListener(*this);
  removeStatusItem();
}

bool AgentAppController::awakeFromNib() {
  // Cache files are written as the agent's own user.
  CacheOwnership::shared().setUID(getuid(), getgid());
  // What runs where goes to the system log whatever the log level, so that
  // every report can be matched to a version.
  std::string os = "unknown";
  if (auto version = System::productVersion()) os = *version;
  for (const std::string& line :
       {fmt::format("Vog Agent version {} started from {}", QCoreApplication::applicationVersion().toStdString(),
                    options_.bundlePath),
        fmt::format("OS version: {}", os)}) {
    syslog(LOG_NOTICE, "%s", line.c_str());
  }
  // One agent per user.
  if (options_.takeLock) {
    if (auto locked = FlockFile::acquire(options_.lockPath); !locked) {
      // A second agent is no failure: the first one does the work.
      if (locked.error().isErrorWithDomain(kFlockFileErrorDomain, FlockFile::kLockInUse)) {
        logStartupFailure("Agent is already running");
        startupExitStatus_ = 0;
      } else {
        logStartupFailure(fmt::format("Failed to lock {}", options_.lockPath));
        logStartupFailure(locked.error().description());
        startupExitStatus_ = kStartupFailed;
      }
      return false;
    }
  }
  // The settings must exist; the main application writes them.
  if (auto loaded = core_.loadSettings(); !loaded) {
    logStartupFailure(fmt::format("error loading appConfig: {}", loaded.error().description()));
    startupExitStatus_ = kStartupFailed;
    prompts_.showAlert("Failed to load application configuration file", "Please launch Vog to configure.", "Quit");
    return false;
  }
  // A level of 0 in the settings keeps the default.
  if (core_.logLevel() > 0) setLogLevel(static_cast<std::uint32_t>(core_.logLevel()));
  // Backups must never slow the user down.
  if (options_.setNice && !LowPriority::keptForTests()) {
    setpriority(PRIO_PROCESS, 0, 19);
    errno = 0;
    LogDebug("process priority = {}", getpriority(PRIO_PROCESS, 0));
  }
  // The menu starts from the current pause state and follows the list of
  // destinations from here on.
  pauseConfigDidChange();
  targets_.addChangeListener(*this);
  // The status item only when the user keeps it shown.
  if (core_.statusItemVisible()) addStatusItem();
  resetAgentStatusMessage();
  return true;
}

void AgentAppController::applicationDidFinishLaunching() {
  // The settings as they are now; later edits arrive through the watcher.
  pauseOnBattery_ = core_.pauseOnBattery();
  core_.monitorSettingsForChanges();
  // The scheduler may start an overdue backup from here on.
  core_.applicationDidFinishLaunching();
  // Notices before anything that may announce something.
  notices_ = std::make_unique<DesktopNotices>(bus_, "Vog Agent");
  notices_->setClickHandler([this](const std::string& context) { noticeClicked(context); });
  // Once the notices exist, so that an update found now is announced.
  startUpdateChecks();
  // An agent whose application was deleted ends itself.
  watchBundle();
  // The main application reaches the agent on the session bus.
  registerAgentService();
  // The monitor starts once everything that hears its reports exists.
  reachability_ = std::make_unique<AmazonReachability>(options_.reachabilityHost, *this);
  reachability_->start();
  // A backup cut short (a crash, a log-out) goes on where it stopped.
  resumeInterruptedWork();
  // The menu says when the last backup finished.
  resetLastBackupFinishDateDescription();
  // The agent's own crash report, named as the crash handler names it.
  const std::string appName = QCoreApplication::applicationName().toStdString();
  if (options_.showCrashReport) {
    options_.showCrashReport(appName, appName);
  } else {
    CrashReportController::showIfUnread(appName, appName);
  }
}

void AgentAppController::checkForHelperCrashReport() {
  static const std::string kName = "vogcommitter";
  static const std::string kDescription = "vogcommitter (Vog Agent's helper program)";
  if (options_.showCrashReport) {
    options_.showCrashReport(kName, kDescription);
  } else {
    CrashReportController::showIfUnread(kName, kDescription);
  }
}

// --- Update check -------------------------------------------------------------

void AgentAppController::makeUpdateCheck() {
  if (updateCheck_) return;
  UserDefaults& defaults = options_.defaults ? *options_.defaults : UserDefaults::standardUserDefaults();
  updateCheck_ = std::make_unique<UpdateCheck>(BuildSettings::version(), options_.updateCheckIntervalSeconds,
                                               defaults, [this] { appUpdateDidBecomeAvailable(); });
  // A feed server that does not answer must not hold the main loop.
  updateCheck_->setChecksInBackground(true);
}

void AgentAppController::startUpdateChecks() {
  if (!core_.agentChecksForAppUpdates()) return;
  makeUpdateCheck();
  updateCheck_->checkForAppUpdateInBackground([](const Result<void>& checked) {
    if (!checked) LogError("failed to check for app update: {}", checked.error().description());
  });
  resetCheckForUpdateTimer();
}

void AgentAppController::resetCheckForUpdateTimer() {
  if (!updateCheck_) return;
  const double delay = updateCheck_->resetCheckForUpdateTimer();
  // A QTimer counts in int milliseconds (under 25 days); a due check never
  // repeats faster than once a second.
  const double ms = std::clamp(delay * 1000.0, 1000.0, 24.0 * 24 * 3600 * 1000);
  LogDebug("will check for app updates at {}",
           AgentMenuModel::mediumDateTime(Date::fromSeconds(Date::now().timeIntervalSince1970() + delay)));
  updateCheckTimer_ = std::make_unique<QTimer>();
  updateCheckTimer_->setInterval(static_cast<int>(ms));
  // Queued: the slot replaces the timer that fired.
  connect(updateCheckTimer_.get(), &QTimer::timeout, this, &AgentAppController::resetCheckForUpdateTimer,
          Qt::QueuedConnection);
  updateCheckTimer_->start();
}

void AgentAppController::appUpdateDidBecomeAvailable() {
  if (!appUpdateAvailable_) {
    appUpdateAvailable_ = true;
    refreshMenu();
    if (statusItemImageView_) statusItemImageView_->appUpdateAvailableDidChange(true);
  }
  // Every check that knows of the update reminds the user again.
  showNotice({"AppUpdateAvailable", "Vog Update Available",
              "Open Vog and choose 'Check for Updates' from Vog menu to install update", false, "AppUpdateAvailable"});
}

void AgentAppController::resumeInterruptedWork() {
  for (const Target& target : targets_.sortedTargets()) {
    std::string computerUUID = core_.computerUUIDForTargetUUID(target.targetUUID());
    if (computerUUID.empty()) continue;
    if (InProgress::countOfInProgressBucketCommittersForTargetUUID(target.targetUUID(), computerUUID) == 0) continue;
    LogInfo("resuming backup");
    (void)core_.backUpTargetNow(target);  // refused when a job already runs
    break;
  }
}

void AgentAppController::registerAgentService() {
  if (service_) return;
  service_ = std::make_unique<AgentServiceObject>(bus_, options_.instanceName, *this);
  if (!service_->registerService()) return;  // logged; the agent runs on without it
  service_->setBucketNotificationHandler([this](const std::string& name, const std::string& bucketUUID) {
    // A folder deleted from this computer is no longer expected at its
    // destination; the next job must not take its absence for a loss.
    if (name == "bucketWasDestroyed") BackedUpFolders::forgetFolderEverywhere(bucketUUID);
    core_.resetWorker();
  });
}

void AgentAppController::requestTerminate(std::chrono::milliseconds delay) {
  if (terminating_) return;
  terminating_ = true;
  QTimer::singleShot(delay, this, [this] {
    if (options_.terminate) {
      options_.terminate();
    } else {
      QCoreApplication::exit(0);
    }
  });
}

void AgentAppController::applicationWillTerminate() {
  if (shutDown_) return;
  shutDown_ = true;
  post("vogAgentWillTerminate", {});
  if (bus_.isConnected()) {
    // A round trip to the bus after the signal: the signal is written out
    // before the process can end.
    bus_.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                             "GetId"),
              QDBus::Block, 1000);
  }
  bundleWatcher_.reset();
  // The helper would end by itself once it sees its parent gone; stopping it
  // here ends the job cleanly and leaves no helper running after the agent.
  core_.shutdown(kHelperWaitOnQuit);
}

void AgentAppController::post(const std::string& name, const QVariantMap& userInfo) {
  if (service_ && service_->isRegistered()) service_->post(name, userInfo);
}

// --- Reports from the core -------------------------------------------------

void AgentAppController::committerDidStart(const QVariantMap& userInfo) {
  committerError_.reset();
  bucketCommitterErrorsByBucketUUID_.clear();
  itemsNotBackedUpByBucketUUID_.clear();
  bucketCommitterErrorsOccurred_ = false;
  workerErrorsMaybeChanged();
  post("committerDidStart", userInfo);
  resetAgentStatusMessage();
}

void AgentAppController::committerDidSucceed(const QVariantMap& userInfo) {
  const auto itemsNotBackedUp = static_cast<std::uint64_t>(std::max<qlonglong>(0, userInfo.value("itemsNotBackedUp").toLongLong()));
  if (itemsNotBackedUp > 0) {
    // Shown whatever the success setting says, and like a failure (sticky,
    // a click opens the main application): files are missing from it.
    std::string name = endpointDisplayNameForTargetUUID(userInfo.value("targetUUID").toString().toStdString());
    showNotice({"CommitterDidFail", "Vog backup incomplete",
                fmt::format("Backup to {} completed, but {}", name,
                            BackupWorker::itemsNotBackedUpDescription(itemsNotBackedUp)),
                true, failureClickContext()});
  } else if (const std::string warnings = userInfo.value("warningsDescription").toString().toStdString();
             !warnings.empty()) {
    // Backed up, but something the user must know happened to a folder (its
    // head repaired): shown whatever the success setting says, and kept.
    std::string name = endpointDisplayNameForTargetUUID(userInfo.value("targetUUID").toString().toStdString());
    showNotice({"CommitterDidSucceed", "Vog backup complete, with a warning",
                fmt::format("Backup to {} completed; warning: {}", name, warnings), true, failureClickContext()});
  } else if (core_.growlOnSuccessfulBackup()) {
    std::string name = endpointDisplayNameForTargetUUID(userInfo.value("targetUUID").toString().toStdString());
    showNotice({"CommitterDidSucceed", "Vog backup complete", fmt::format("Backup to {} completed successfully", name),
                false, ""});
  }
  growledAnError_ = false;
  resetAgentStatusMessage();
  resetLastBackupFinishDateDescription();
}

void AgentAppController::committerDidSucceedNoFolders(const QVariantMap&) {
  resetAgentStatusMessage();
  resetLastBackupFinishDateDescription();
}

void AgentAppController::committerDidFail(const QVariantMap& userInfo) {
  std::string domain = userInfo.value("errorDomain").toString().toStdString();
  auto code = static_cast<std::int32_t>(userInfo.value("errorCode").toLongLong());
  std::string description = userInfo.value("errorDescription").toString().toStdString();
  std::string targetUUID = userInfo.value("targetUUID").toString().toStdString();
  if (code != -7 && !growledAnError_) {
    showNotice({"CommitterDidFail", "Vog backup error",
                fmt::format("{}: {}: {}", endpointDisplayNameForTargetUUID(targetUUID),
                            AgentMenuModel::mediumDateTime(Date::now()), AgentMenuModel::withoutRequests(description)),
                true, failureClickContext()});
    growledAnError_ = true;
  }
  committerError_ = Error(domain, code, description);
  resetAgentStatusMessage();
  post("committerDidFail", OrderedInfo()
                               .add("errorDomain", valueOf(userInfo, "errorDomain"))
                               .add("errorCode", QVariant::fromValue<qint32>(code))
                               .add("errorDescription", valueOf(userInfo, "errorDescription"))
                               .add("targetUUID", valueOf(userInfo, "targetUUID"))
                               .map());
}

void AgentAppController::bucketCommitterDidSucceed(const QVariantMap& userInfo) {
  bucketCommitterErrorsByBucketUUID_.erase(userInfo.value("bucketUUID").toString().toStdString());
  itemsNotBackedUpByBucketUUID_.erase(userInfo.value("bucketUUID").toString().toStdString());
  post("bucketCommitterDidSucceed", userInfo);
}

void AgentAppController::bucketCommitterDidFail(const QVariantMap& userInfo) {
  Error error(userInfo.value("errorDomain").toString().toStdString(), userInfo.value("errorCode").toLongLong(),
              userInfo.value("errorDescription").toString().toStdString());
  const std::string bucketUUID = userInfo.value("bucketUUID").toString().toStdString();
  bucketCommitterErrorsByBucketUUID_.insert_or_assign(bucketUUID, error);
  // A folder that was backed up without some of its items carries their count.
  if (error.isErrorWithDomain(BackupWorker::errorDomain(), BackupWorker::kErrorItemsNotBackedUp)) {
    itemsNotBackedUpByBucketUUID_.insert_or_assign(
        bucketUUID, static_cast<std::uint64_t>(std::max<qlonglong>(0, userInfo.value("itemCount").toLongLong())));
  } else {
    itemsNotBackedUpByBucketUUID_.erase(bucketUUID);
  }
  bucketCommitterErrorsOccurred_ = true;
  workerErrorsMaybeChanged();
  post("bucketCommitterDidFail", userInfo);
}

void AgentAppController::workerStateDidChange() { resetAgentStatusMessage(); }

void AgentAppController::budgetEnforcerDidStart(const QVariantMap& userInfo) {
  resetAgentStatusMessage();
  post("budgetEnforcerDidStart", userInfo);
}

void AgentAppController::find405sDidStart() {
  finding405s_ = true;
  if (statusItemImageView_) statusItemImageView_->busyDidChange(core_.workerState().busy, true);
  resetAgentStatusMessage();
}

void AgentAppController::find405sDidEnd() {
  finding405s_ = false;
  if (statusItemImageView_) statusItemImageView_->busyDidChange(core_.workerState().busy, false);
  resetAgentStatusMessage();
}

void AgentAppController::repoHeadWasModified(const QVariantMap& userInfo) { post("repoHeadWasModified", userInfo); }
void AgentAppController::repoHeadWasDeleted(const QVariantMap& userInfo) { post("repoHeadWasDeleted", userInfo); }

void AgentAppController::workerBusyDidChange() {
  AgentCore::WorkerState worker = core_.workerState();
  post("vogAgentBusyDidChange", {{"busy", worker.busy}});
  if (statusItemImageView_) statusItemImageView_->busyDidChange(worker.busy, finding405s_);
  resetAgentStatusMessage();
}

void AgentAppController::workerProgressDidChange() {
  AgentCore::WorkerState worker = core_.workerState();
  QVariantMap info{{"progress", QVariant::fromValue<qulonglong>(worker.progress)}};
  if (worker.statusMessage) info.insert("statusMessage", QString::fromStdString(*worker.statusMessage));
  post("vogAgentProgressDidChange", info);
  resetAgentStatusMessage();
}

void AgentAppController::workerTotalDidChange() {
  AgentCore::WorkerState worker = core_.workerState();
  QVariantMap info{{"total", QVariant::fromValue<qulonglong>(worker.total)}};
  if (worker.statusMessage) info.insert("statusMessage", QString::fromStdString(*worker.statusMessage));
  post("vogAgentTotalDidChange", info);
  resetAgentStatusMessage();
}

void AgentAppController::workerStatusMessageDidChange() {
  AgentCore::WorkerState worker = core_.workerState();
  post("vogAgentStatusMessageDidChange",
       {{"statusMessage", QString::fromStdString(worker.statusMessage.value_or(""))}});
  resetAgentStatusMessage();
}

void AgentAppController::workerErrorDidChange() {
  workerErrorsMaybeChanged();
  resetAgentStatusMessage();
}

void AgentAppController::workerErrorsMaybeChanged() {
  if (statusItemImageView_) {
    statusItemImageView_->errorsDidChange(core_.workerState().workErrorOccurred, bucketCommitterErrorsOccurred_);
  }
}

void AgentAppController::workerPausedDidChange() {
  if (statusItemImageView_) statusItemImageView_->workerPausedDidChange();
  resetAgentStatusMessage();
}

void AgentAppController::schedulerStatusMessageDidChange() { resetAgentStatusMessage(); }

void AgentAppController::settingsValueDidChange(const std::string& key) {
  if (key == "bcLogLevel") {
    if (core_.logLevel() > 0) setLogLevel(static_cast<std::uint32_t>(core_.logLevel()));
  } else if (key == "statusItemVisible") {
    if (core_.statusItemVisible()) {
      addStatusItem();
    } else {
      removeStatusItem();
    }
  } else if (key == "pauseOnBattery") {
    pauseOnBattery_ = core_.pauseOnBattery();
  } else if (key == "agentChecksForAppUpdates") {
    if (!core_.agentChecksForAppUpdates()) {
      updateCheckTimer_.reset();
    } else if (!updateCheckTimer_) {
      makeUpdateCheck();
      resetCheckForUpdateTimer();
    }
  }
}

void AgentAppController::pauseConfigDidChange() {
  resetAgentStatusMessage();
  bool paused = core_.pauseConfigIsPaused();
  enablePauseMenuItem_ = !paused;
  pauseMenuItemTitle_ = paused ? "Paused" : "Pause...";
  enableResumeMenuItem_ = paused;
  if (statusItemImageView_) statusItemImageView_->pauseConfigDidChange();
  refreshMenu();
}

// --- Status line and menu ---------------------------------------------------

void AgentAppController::resetAgentStatusMessage() {
  if (shutDown_) return;  // the scheduler is gone; nobody reads the line any more
  AgentCore::WorkerState worker = core_.workerState();
  AgentMenuModel::StatusInputs in;
  in.isAmazonReachable = isAmazonReachable_;
  in.pauseConfigPaused = core_.pauseConfigIsPaused();
  in.resumeDate = core_.pauseResumeDate();
  in.workerBusy = worker.busy;
  in.workerPaused = worker.paused;
  in.workerPauseReason = worker.pauseReason;
  in.workerStatusMessage = worker.statusMessage.value_or("");
  in.progress = worker.progress;
  in.total = worker.total;
  in.workErrorOccurred = worker.workErrorOccurred;
  in.workErrorDescription = worker.workErrorDescription;
  in.failedFolderCount = bucketCommitterErrorsByBucketUUID_.size() - itemsNotBackedUpByBucketUUID_.size();
  for (const auto& [uuid, count] : itemsNotBackedUpByBucketUUID_) in.itemsNotBackedUp += count;
  in.schedulerStatusMessage = core_.schedulerStatusMessage();
  AgentMenuModel::StatusLine line = AgentMenuModel::statusMessage(in);
  if (!line.errorLogLine.empty()) LogError("{}", line.errorLogLine);
  agentStatusMessage_ = line.text;
  refreshMenu();
}

void AgentAppController::resetLastBackupFinishDateDescription() {
  lastBackupFinishDate_ = core_.lastBackupFinishDate();
  lastBackupFinishDateDescription_ = AgentMenuModel::lastBackupFinishDateDescription(lastBackupFinishDate_);
  refreshMenu();
}

AgentMenuModel::MenuState AgentAppController::menuState() const {
  AgentMenuModel::MenuState state;
  state.agentStatusMessage = agentStatusMessage_;
  state.lastBackupFinishDateDescription = lastBackupFinishDateDescription_;
  state.finding405s = finding405s_;
  state.workerBusy = core_.workerState().busy;
  state.pauseMenuItemTitle = pauseMenuItemTitle_;
  state.enablePauseMenuItem = enablePauseMenuItem_;
  state.enableResumeMenuItem = enableResumeMenuItem_;
  state.appUpdateAvailable = appUpdateAvailable_;
  state.mainApplicationInstalled = AgentApp::mainApplicationIsInstalled();
  return state;
}

void AgentAppController::refreshMenu() {
  std::vector<AgentMenuModel::Entry> entries = AgentMenuModel::entries(menuState());
  std::vector<std::string> ids;
  for (const auto& entry : entries) ids.push_back(entry.id);
  if (ids != menuIds_) {
    // The layout changed (the validation-progress item came or went).
    menu_->clear();
    actionsById_.clear();
    for (const auto& entry : entries) {
      if (entry.id == "separator") {
        menu_->addSeparator();
        continue;
      }
      QAction* action = menu_->addAction(QString::fromStdString(entry.title));
      action->setObjectName(QString::fromStdString(entry.id));
      actionsById_[entry.id] = action;
      static const std::map<std::string, void (AgentAppController::*)()> kActions = {
          {"backUpNow", &AgentAppController::backUpNow},
          {"stopBackup", &AgentAppController::stopBackupAction},
          {"showPauseWindow", &AgentAppController::showPauseWindow},
          {"resumeFromPause", &AgentAppController::resumeFromPause},
          {"enforceBudgetNow", &AgentAppController::enforceBudgetNow},
          {"removeUnreferencedObjectsNow", &AgentAppController::removeUnreferencedObjectsNow},
          {"openBackupApp", &AgentAppController::openBackupApp},
          {"appUpdateAvailable", &AgentAppController::openBackupApp},
          {"quitAgent", &AgentAppController::quitAgent},
      };
      if (auto it = kActions.find(entry.id); it != kActions.end()) {
        auto method = it->second;
        // Queued: a modal window opened from a menu action must not run
        // inside the menu's own event handling.
        connect(action, &QAction::triggered, this, [this, method] { (this->*method)(); }, Qt::QueuedConnection);
      }
    }
    menuIds_ = ids;
  }
  for (const auto& entry : entries) {
    auto it = actionsById_.find(entry.id);
    if (it == actionsById_.end()) continue;
    if (it->second->text() != QString::fromStdString(entry.title))
      it->second->setText(QString::fromStdString(entry.title));
    if (it->second->isEnabled() != entry.enabled) it->second->setEnabled(entry.enabled);
  }
}

void AgentAppController::addStatusItem() {
  if (statusItem_ || !options_.statusItemAvailable) return;
  statusItem_ = std::make_unique<QSystemTrayIcon>();
  statusItem_->setToolTip("Vog Agent");
  bool reachable = reachability_ && reachability_->lastResult() ? *reachability_->lastResult() : isAmazonReachable_;
  statusItemImageView_ = std::make_unique<StatusItemImageView>(statusItem_.get(), *this, reachable);
  if (appUpdateAvailable_) statusItemImageView_->appUpdateAvailableDidChange(true);
  statusItem_->setContextMenu(menu_.get());
  // A left click shows the same menu, as a menu-bar item does.
  connect(statusItem_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && statusItem_) menu_->popup(statusItem_->geometry().center());
  });
  statusItem_->show();
}

void AgentAppController::removeStatusItem() {
  statusItemImageView_.reset();
  if (statusItem_) {
    statusItem_->hide();
    statusItem_.reset();
  }
}

// --- Menu actions -----------------------------------------------------------

void AgentAppController::backUpNow() {
  SelectBackUpNowTargetController(targets_.sortedTargets(), *this, prompts_).run();
}

void AgentAppController::selectBackUpNowTargetControllerRequestsBackupForTarget(const Target& target) {
  if (auto result = core_.backUpTargetNow(target); !result) tellRefusedRequest(result.error());
}

void AgentAppController::enforceBudgetNow() {
  if (AgentApp::myBackupAppIsRunning()) {
    prompts_.showAlert("Vog Agent cannot enforce budget while Vog is running", "Please quit Vog first.", "OK");
    return;
  }
  SelectBudgetTargetController(targets_.sortedTargets(), *this, prompts_).run();
}

void AgentAppController::selectBudgetTargetControllerRequestsEnforcementForTarget(const Target& target) {
  core_.enforceASAPForTarget(target);
}

void AgentAppController::removeUnreferencedObjectsNow() {
  SelectCleanupTargetController(targets_.sortedTargets(), *this, prompts_).run();
}

void AgentAppController::selectCleanupTargetControllerRequestsCleanupForTarget(const Target& target) {
  if (auto result = core_.cleanUpTargetNow(target); !result) tellRefusedRequest(result.error());
}

void AgentAppController::openBackupApp() {
  bool installed = false;
  for (const std::string& path : AgentApp::mainApplicationPaths()) {
    if (access(path.c_str(), X_OK) != 0) continue;
    installed = true;
    if (QProcess::startDetached(QString::fromStdString(path), {})) return;
  }
  // Nothing to launch is not a launch that failed: no advice on the Trash then.
  prompts_.showAlert("Failed to launch Vog", installed ? "Empty your Trash and try again" : kMainAppNotInstalledText,
                     "OK");
}

void AgentAppController::showPauseWindow() {
  // The failure is logged where it happened and says what was not saved.
  if (auto paused = core_.showPauseWindow(); !paused) prompts_.showAlert("Error", paused.error().description(), "OK");
}

void AgentAppController::resumeFromPause() {
  if (auto result = core_.resumeFromPause(); !result) {
    LogError("error saving pause config: {}", result.error().description());
    // Resumed in this agent only: Vog, and this agent once restarted, would
    // still see the pause.
    prompts_.showAlert("Error", fmt::format("The end of the pause was not saved: {}", result.error().description()),
                       "OK");
  }
}

void AgentAppController::stopBackupAction() { core_.stopWorker(); }

void AgentAppController::quitAgent() {
  // Only the Quit button quits: Escape and closing the alert are Cancel.
  const auto answer = prompts_.confirm("Stop all backups?",
                                       "Vog Agent is the background process that backs up your files. Quitting it "
                                       "means all backup activity will stop.",
                                       "Don't Quit", "Quit");
  if (answer == ChooserPrompts::Answer::AlternateButton) requestTerminate();
}

void AgentAppController::watchBundle() {
  if (options_.bundlePath.empty() || bundleWatcher_) return;
  // The program's folder is watched, not polled, so that an agent at rest
  // does not wake up for it; each change there (or to the folder itself)
  // makes the main thread look whether the program is still there.
  const std::string folder = std::filesystem::path(options_.bundlePath).parent_path().string();
  bundleWatcher_ = std::make_unique<FolderWatcher>(folder, std::chrono::milliseconds(500), [this] {
    QMetaObject::invokeMethod(this, [this] { ensureBundleExists(); }, Qt::QueuedConnection);
  });
  if (auto watching = bundleWatcher_->start(); !watching) {
    LogError("cannot watch {}: {}", folder, watching.error().description());
    bundleWatcher_.reset();
  }
}

void AgentAppController::ensureBundleExists() {
  if (options_.bundlePath.empty() || terminating_) return;
  std::error_code ec;
  if (std::filesystem::exists(options_.bundlePath, ec)) return;
  showNotice({"BundleWasDeleted", "Vog Agent exited", "Vog application was deleted", true, ""});
  requestTerminate();
}

// --- Notices ----------------------------------------------------------------

void AgentAppController::showNotice(const DesktopNotices::Notice& notice) {
  if (notices_) notices_->notify(notice);
}

void AgentAppController::tellRefusedRequest(const Error& refusal) {
  if (refusal.isErrorWithDomain(BackupWorker::errorDomain(), BackupWorker::kErrorJobRunning)) {
    showNotice({"JobIsRunning", "Vog is busy", fmt::format("{}; try again once it has ended", refusal.description()),
                false, ""});
    return;
  }
  prompts_.showAlert("Error", refusal.description(), "OK");
}

std::string AgentAppController::failureClickContext() {
  // A click opens the main application: without one, a click could only
  // say that it is not installed.
  return AgentApp::mainApplicationIsInstalled() ? "CommitterDidFail" : "";
}

void AgentAppController::noticeClicked(const std::string& clickContext) {
  if (clickContext == "CommitterDidFail" || clickContext == "AppUpdateAvailable") openBackupApp();
}

std::string AgentAppController::endpointDisplayNameForTargetUUID(const std::string& targetUUID) const {
  if (auto target = targets_.targetWithUUID(targetUUID)) return target->endpointDisplayName();
  return targetUUID;
}

// --- AgentServiceProtocol ---------------------------------------------------

void AgentAppController::vogAgentConfigDidChange() {
  LogInfo("restarting as requested by Vog.app");
  for (const Target& target : targets_.sortedTargets()) {
    std::string computerUUID = core_.computerUUIDForTargetUUID(target.targetUUID());
    if (computerUUID.empty()) continue;
    // Refuses a computer UUID that is no UUID: the path would leave the cache folder.
    InProgress::removeAllBucketCommitterInProgressDirsForTargetUUID(target.targetUUID(), computerUUID);
  }
  core_.resetWorker();
}

void AgentAppController::terminateAgent() {
  // Later, so that the reply reaches the caller first.
  requestTerminate(std::chrono::milliseconds(1000));
}

bool AgentAppController::agentIsBusy() { return core_.workerState().busy; }
bool AgentAppController::enforcementInProgress() { return core_.workerState().enforcementInProgress; }
std::uint64_t AgentAppController::agentProgress() { return core_.workerState().progress; }
std::uint64_t AgentAppController::agentTotal() { return core_.workerState().total; }
void AgentAppController::restartBackupIfRunning() { core_.resetWorker(); }
void AgentAppController::stopBackup() { core_.stopWorker(); }

bool AgentAppController::bucketCommitterErrorOccurredForBucketUUID(const std::string& bucketUUID) {
  return bucketCommitterErrorsByBucketUUID_.contains(bucketUUID);
}

std::optional<std::string> AgentAppController::bucketCommitterErrorDomainForBucketUUID(const std::string& bucketUUID) {
  auto it = bucketCommitterErrorsByBucketUUID_.find(bucketUUID);
  if (it == bucketCommitterErrorsByBucketUUID_.end()) return std::nullopt;
  return it->second.domain();
}

std::int32_t AgentAppController::bucketCommitterErrorCodeForBucketUUID(const std::string& bucketUUID) {
  auto it = bucketCommitterErrorsByBucketUUID_.find(bucketUUID);
  return it == bucketCommitterErrorsByBucketUUID_.end() ? 0 : static_cast<std::int32_t>(it->second.code());
}

std::optional<std::string> AgentAppController::bucketCommitterErrorDescriptionForBucketUUID(
    const std::string& bucketUUID) {
  auto it = bucketCommitterErrorsByBucketUUID_.find(bucketUUID);
  if (it == bucketCommitterErrorsByBucketUUID_.end()) return std::nullopt;
  return it->second.description();
}

AgentServiceProtocol::Rect AgentAppController::menubarIconRect() {
  if (!statusItem_) return {};
  QRect rect = statusItem_->geometry();
  return {float(rect.x()), float(rect.y()), float(rect.width()), float(rect.height())};
}

// --- Other sources ----------------------------------------------------------

bool AgentAppController::workerIsBusy() const { return core_.workerState().busy; }
bool AgentAppController::workerIsPaused() const { return core_.workerState().paused; }
bool AgentAppController::pauseConfigIsPaused() const { return core_.pauseConfigIsPaused(); }

void AgentAppController::amazonReachabilityDidChange(bool reachable) {
  // Reports already arrive on the main thread (the monitor runs on the
  // main loop); no hop is needed.
  setAmazonReachable(reachable);
}

void AgentAppController::setAmazonReachable(bool reachable) {
  isAmazonReachable_ = reachable;
  if (statusItemImageView_) statusItemImageView_->amazonReachabilityDidChange(reachable);
  resetAgentStatusMessage();
}

void AgentAppController::targetFactoryTargetWasAdded(const Target&) { core_.resetTimer(); }

void AgentAppController::targetFactoryTargetWasUpdatedFrom(const Target&, const Target&) {
  core_.stopWorker();
  core_.resetTimer();
}

void AgentAppController::targetFactoryTargetWasDeleted(const Target&) {
  core_.stopWorker();
  core_.resetTimer();
}

}  // namespace vog
