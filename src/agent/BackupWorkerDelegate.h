// What the backup worker needs from the application controller, which owns
// the status item, the notices to the main application, the e-mail report
// and the crash reports. Every call comes on the main thread.
#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "agent/AgentNotification.h"
#include "groundwork/shared/Error.h"

namespace vog {

class Bucket;
class Target;

class BackupWorkerDelegate {
 public:
  virtual ~BackupWorkerDelegate() = default;

  // A local notification of the worker (job start and end, folder results,
  // head changes). Head changes arrive 3 seconds after the engine reported them.
  virtual void backupWorkerPostedNotification(const AgentNotification& notification) = 0;
  // An observable property of the worker changed: "busy", "restartRequested",
  // "progress", "total", "statusMessage", "workErrorOccurred", "workError",
  // "paused" or "pauseReason".
  virtual void backupWorkerValueDidChange(std::string_view key) { (void)key; }
  // The battery rule: the user's setting and the power source now.
  virtual bool pauseOnBattery() = 0;
  virtual bool onBatteryPower() = 0;
  // The e-mail report after a backup step (when "emailEnabled" is on and no
  // stop or restart was asked for).
  virtual void sendEmailReport(const Target& target, const std::vector<Bucket>& buckets,
                               const std::optional<Error>& error) {
    (void)target, (void)buckets, (void)error;
  }
  // After every job: offer a crash report of the helper if it left one.
  virtual void checkForCrashReport() {}
};

}  // namespace vog
