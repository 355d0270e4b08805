// What the desktop controller needs of the agent's headless core: the
// settings, the user's pause, the worker and the scheduler. The controller
// reads and steers them only through this interface, so its logic is tested
// against a small double, and the core's own classes stay free of widget
// code. Changes come back to the controller through its public reaction
// methods (AgentAppController). Main thread only.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "destinations/Target.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class AgentCore {
 public:
  virtual ~AgentCore() = default;

  // Settings. loadSettings never creates a missing file.
  [[nodiscard]] virtual Result<void> loadSettings() = 0;
  virtual std::int32_t logLevel() const = 0;
  virtual bool statusItemVisible() const = 0;
  virtual bool pauseOnBattery() const = 0;
  virtual bool growlOnSuccessfulBackup() const = 0;
  virtual bool agentChecksForAppUpdates() const = 0;
  // Empty when the settings name no computer for the destination.
  virtual std::string computerUUIDForTargetUUID(const std::string& targetUUID) const = 0;
  virtual void monitorSettingsForChanges() = 0;

  // The user's pause.
  virtual bool pauseConfigIsPaused() const = 0;
  virtual Date pauseResumeDate() const = 0;
  // Ends the pause now (resume date in the distant past).
  [[nodiscard]] virtual Result<void> resumeFromPause() = 0;
  // Shows the pause window; the failure of an OK whose choice was not saved.
  [[nodiscard]] virtual Result<void> showPauseWindow() = 0;

  // The worker.
  struct WorkerState {
    bool busy = false;
    bool paused = false;
    bool enforcementInProgress = false;
    bool workErrorOccurred = false;
    std::uint64_t progress = 0;
    std::uint64_t total = 0;
    std::optional<std::string> statusMessage;  // nullopt: none
    std::string pauseReason;
    std::string workErrorDescription;
  };
  virtual WorkerState workerState() const = 0;
  virtual void stopWorker() = 0;
  virtual void resetWorker() = 0;

  // The scheduler.
  virtual std::string schedulerStatusMessage() const = 0;
  virtual std::optional<Date> lastBackupFinishDate() const = 0;
  [[nodiscard]] virtual Result<void> backUpTargetNow(const Target& target) = 0;
  [[nodiscard]] virtual Result<void> cleanUpTargetNow(const Target& target) = 0;
  virtual void enforceASAPForTarget(const Target& target) = 0;
  virtual void resetTimer() = 0;

  // Tells the worker, then the scheduler, that start-up is done (the
  // scheduler may start an overdue job).
  virtual void applicationDidFinishLaunching() = 0;
  // Stops the worker and waits up to `helperWait` for a running job to end;
  // a helper still running then is ended (SIGTERM, then SIGKILL).
  virtual void shutdown(std::chrono::milliseconds helperWait) = 0;
};

}  // namespace vog
