#include "agent/ui/DesktopAgentCore.h"

#include "agent/AppConfig.h"
#include "agent/DistantDates.h"
#include "agent/MainLoop.h"
#include "agent/PauseConfig.h"
#include "agent/PauseController.h"
#include "agent/ui/AgentAppController.h"
#include "agent/ui/PauseWindow.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/UserDefaults.h"

namespace vog {

DesktopAgentCore::DesktopAgentCore(AppConfig& appConfig, PauseConfig& pauseConfig)
    : appConfig_(appConfig), pauseConfig_(pauseConfig) {
  appConfig_.addObserver(*this);
  pauseConfig_.addChangeListener(*this);
}

DesktopAgentCore::~DesktopAgentCore() {
  pauseConfig_.removeChangeListener(*this);
  appConfig_.removeObserver(*this);
}

Result<void> DesktopAgentCore::loadSettings() { return appConfig_.loadWithCreateNew(false); }
std::int32_t DesktopAgentCore::logLevel() const { return appConfig_.bcLogLevel(); }
bool DesktopAgentCore::statusItemVisible() const { return appConfig_.statusItemVisible(); }
bool DesktopAgentCore::pauseOnBattery() const { return appConfig_.pauseOnBattery(); }
bool DesktopAgentCore::growlOnSuccessfulBackup() const { return appConfig_.growlOnSuccessfulBackup(); }

std::string DesktopAgentCore::computerUUIDForTargetUUID(const std::string& targetUUID) const {
  return appConfig_.computerUUIDForTargetUUID(targetUUID).value_or("");
}

void DesktopAgentCore::monitorSettingsForChanges() {
  if (auto watching = appConfig_.monitorForChanges(); !watching) {
    LogError("cannot watch {}: {}", appConfig_.configPath(), watching.error().description());
  }
}

bool DesktopAgentCore::pauseConfigIsPaused() const { return pauseConfig_.isPaused(); }
Date DesktopAgentCore::pauseResumeDate() const { return pauseConfig_.resumeDate(); }
Result<void> DesktopAgentCore::resumeFromPause() { return pauseConfig_.setResumeDate(kDistantPast); }

void DesktopAgentCore::showPauseWindow() {
  PauseController controller(pauseConfig_, UserDefaults::standardUserDefaults());
  PauseWindow::run(controller);
}

AgentCore::WorkerState DesktopAgentCore::workerState() const { return {}; }
void DesktopAgentCore::stopWorker() {}
void DesktopAgentCore::resetWorker() {}
std::string DesktopAgentCore::schedulerStatusMessage() const { return ""; }
std::optional<Date> DesktopAgentCore::lastBackupFinishDate() const { return std::nullopt; }

Result<void> DesktopAgentCore::backUpTargetNow(const Target&) {
  return fail("BackupSchedulerErrorDomain", -1, "no backup worker");
}

Result<void> DesktopAgentCore::cleanUpTargetNow(const Target&) {
  return fail("BackupSchedulerErrorDomain", -1, "no backup worker");
}

void DesktopAgentCore::enforceASAPForTarget(const Target&) {}
void DesktopAgentCore::resetTimer() {}
void DesktopAgentCore::applicationDidFinishLaunching() {}
void DesktopAgentCore::shutdown(std::chrono::milliseconds) {}

void DesktopAgentCore::appConfigValueDidChange(AppConfig&, std::string_view key) {
  if (controller_) controller_->settingsValueDidChange(std::string(key));
}

void DesktopAgentCore::pauseConfigDidChange(PauseConfig&) {
  if (controller_) controller_->pauseConfigDidChange();
}

void DesktopAgentCore::dispatch(std::function<void()> work) { MainLoop::post(std::move(work)); }

}  // namespace vog
