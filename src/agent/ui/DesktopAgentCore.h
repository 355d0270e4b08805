// The AgentCore of the running agent: the real settings (AppConfig), the
// user's pause (PauseConfig with its window) and the destination registry's
// change delivery, and the reports of all of them passed on to the
// controller on the main thread. Main thread only.
#pragma once
#include <memory>

#include "agent/AppConfigObserver.h"
#include "agent/PauseConfigChangeListener.h"
#include "agent/ui/AgentCore.h"
#include "destinations/TargetFactoryDispatcher.h"

namespace vog {

class AgentAppController;
class AppConfig;
class PauseConfig;

class DesktopAgentCore : public AgentCore,
                         public AppConfigObserver,
                         public PauseConfigChangeListener,
                         public TargetFactoryDispatcher {
 public:
  DesktopAgentCore(AppConfig& appConfig, PauseConfig& pauseConfig);
  ~DesktopAgentCore() override;

  // The controller that hears every report; set before start-up.
  void setController(AgentAppController* controller) { controller_ = controller; }

  Result<void> loadSettings() override;
  std::int32_t logLevel() const override;
  bool statusItemVisible() const override;
  bool pauseOnBattery() const override;
  bool growlOnSuccessfulBackup() const override;
  std::string computerUUIDForTargetUUID(const std::string& targetUUID) const override;
  void monitorSettingsForChanges() override;

  bool pauseConfigIsPaused() const override;
  Date pauseResumeDate() const override;
  Result<void> resumeFromPause() override;
  void showPauseWindow() override;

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

 private:
  AppConfig& appConfig_;
  PauseConfig& pauseConfig_;
  AgentAppController* controller_ = nullptr;
};

}  // namespace vog
