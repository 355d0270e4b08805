// The AgentCore of the running agent: the real settings (AppConfig), the
// user's pause (PauseConfig with its window), the backup worker and the
// scheduler it owns, and the destination registry's change delivery. The
// reports of all of them reach the controller on the main thread, the
// worker's notifications as maps of plain values. Main thread only.
#pragma once
#include <QVariantMap>
#include <memory>

#include "agent/AgentNotification.h"
#include "agent/AppConfigObserver.h"
#include "agent/BackupWorkerDelegate.h"
#include "agent/PauseConfigChangeListener.h"
#include "agent/ui/AgentCore.h"
#include "destinations/TargetFactoryDispatcher.h"

namespace vog {

class AgentAppController;
class AppConfig;
class BackupScheduler;
class BackupWorker;
class PauseConfig;
class TargetFactory;

class DesktopAgentCore : public AgentCore,
                         public AppConfigObserver,
                         public PauseConfigChangeListener,
                         public TargetFactoryDispatcher,
                         public BackupWorkerDelegate {
 public:
  // Starts the worker's thread; the scheduler plans nothing before
  // applicationDidFinishLaunching().
  DesktopAgentCore(AppConfig& appConfig, PauseConfig& pauseConfig, TargetFactory& targetFactory);
  ~DesktopAgentCore() override;

  // The controller that hears every report; set before start-up.
  void setController(AgentAppController* controller) { controller_ = controller; }

  Result<void> loadSettings() override;
  std::int32_t logLevel() const override;
  bool statusItemVisible() const override;
  bool pauseOnBattery() const override { return appConfigPauseOnBattery(); }
  bool growlOnSuccessfulBackup() const override;
  std::string computerUUIDForTargetUUID(const std::string& targetUUID) const override;
  void monitorSettingsForChanges() override;

  bool pauseConfigIsPaused() const override;
  Date pauseResumeDate() const override;
  Result<void> resumeFromPause() override;
  Result<void> showPauseWindow() override;

  WorkerState workerState() const override;
  void stopWorker() override;
  void resetWorker() override;

  std::string schedulerStatusMessage() const override;
  std::optional<Date> lastBackupFinishDate() const override;
  Result<void> backUpTargetNow(const Target& target) override;
  Result<void> cleanUpTargetNow(const Target& target) override;
  void enforceASAPForTarget(const Target& target) override;
  void resetTimer() override;
  void applicationDidFinishLaunching() override;
  void shutdown(std::chrono::milliseconds helperWait) override;

  void appConfigValueDidChange(AppConfig& config, std::string_view key) override;
  void pauseConfigDidChange(PauseConfig& pauseConfig) override;
  void dispatch(std::function<void()> work) override;

  void backupWorkerPostedNotification(const AgentNotification& notification) override;
  void backupWorkerValueDidChange(std::string_view key) override;
  bool pauseOnBattery() override { return appConfigPauseOnBattery(); }
  bool onBatteryPower() override;
  // Sent with the folder errors of the job that just ended.
  void sendEmailReport(const Target& target, const std::vector<Bucket>& buckets,
                       const std::optional<Error>& error) override;
  void checkForCrashReport() override;
  bool agentChecksForAppUpdates() const override;

  // A notification's user information as the bus carries it: a destination
  // becomes its "targetUUID", error codes are 32-bit numbers.
  static QVariantMap userInfoOf(const AgentNotification& notification);

 private:
  bool appConfigPauseOnBattery() const;

  AppConfig& appConfig_;
  PauseConfig& pauseConfig_;
  AgentAppController* controller_ = nullptr;
  std::unique_ptr<BackupWorker> worker_;
  std::unique_ptr<BackupScheduler> scheduler_;
};

}  // namespace vog
