// Decides when the worker starts a job. For every destination it computes
// the next backup (NextBackupTimeCalculator, from the last start in Lasts)
// and the next validation (last validation plus the schedule's enforcement
// interval, a week when the schedule gives none), starts a due job at once, and otherwise arms one wall-clock
// timer for 5 seconds after the earliest event. It plans again after every
// job, on every change of the destination registry, when the computer wakes
// or the clock is set while no job runs, and after a validate-soon request.
// Also the record of start, finish and validation dates, and a status text
// of what comes next. Main thread only.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/BackupWorkerControl.h"
#include "agent/Lasts.h"
#include "destinations/Target.h"
#include "destinations/TargetFactoryChangeListener.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class SleepWatcher;
class TargetFactory;
class WallClockTimer;

class BackupScheduler : public TargetFactoryChangeListener {
 public:
  using Clock = std::function<Date()>;
  static constexpr double kTimerDelaySeconds = 5.0;
  // The validation interval of a schedule that has none (0, also what a
  // record without the key reads as): once a week. Taken literally, 0 would
  // validate again as soon as the last validation ended, for ever.
  static constexpr std::uint32_t kDefaultEnforcementIntervalHours = 168;
  static std::uint32_t enforcementIntervalHours(const TargetSchedule& schedule);

  // `lastsPath` empty: the user library's "lastsV2.dat". `clock` replaces the
  // system clock (tests).
  BackupScheduler(TargetFactory& targetFactory, BackupWorkerControl& backupWorker, std::string lastsPath = {},
                  Clock clock = {});
  ~BackupScheduler() override;
  BackupScheduler(const BackupScheduler&) = delete;
  BackupScheduler& operator=(const BackupScheduler&) = delete;

  // Reads the dates, follows the registry, wake from sleep and clock changes,
  // and plans the first event.
  void applicationDidFinishLaunching();
  void resetTimer();
  void timerDidFire();
  [[nodiscard]] Result<void> backUpTargetNow(const Target& target);
  [[nodiscard]] Result<void> cleanUpTargetNow(const Target& target);
  void enforceASAPForTarget(const Target& target);
  void backupWorkerDidFinish();
  void didWake();

  void setLastBackupStartDate(Date date, const Target& target);
  void setLastBackupFinishDate(Date date, const Target& target);
  void setLastEnforceDate(Date date, const Target& target);
  std::optional<Date> lastBackupFinishDate() const { return lastBackupFinishDate_; }
  Lasts* lasts() { return lasts_.get(); }

  const std::string& statusMessage() const { return statusMessage_; }
  void setStatusMessage(std::string message);
  // Called on every change of the status text.
  void setStatusMessageObserver(std::function<void(const std::string&)> observer) {
    statusObserver_ = std::move(observer);
  }
  // The armed timer's date (the event's date plus 5 seconds) and its destination's UUID.
  std::optional<Date> timerFireDate() const;
  const std::string& timerTargetUUID() const { return timerTargetUUID_; }

  void targetFactoryTargetWasAdded(const Target& target) override;
  void targetFactoryTargetWasUpdatedFrom(const Target& oldTarget, const Target& newTarget) override;
  void targetFactoryTargetWasDeleted(const Target& oldTarget) override;

 private:
  Date now() const { return clock_ ? clock_() : Date::now(); }
  // The recorded dates; one later than now is recorded again as now.
  Date recordedDateNoLaterThan(const Target& target, Date current, std::string_view what,
                               Date (Lasts::*get)(std::string_view) const, void (Lasts::*set)(Date, std::string_view));
  Date lastBackupStartDate(const Target& target, Date current);
  Date lastBackupFinishDate(const Target& target, Date current);
  Date lastEnforceDate(const Target& target, Date current);
  Date nextEnforceDate(const Target& target, Date current);
  bool validationDue(const Target& target);
  void cancelTimer();

  TargetFactory& targetFactory_;
  BackupWorkerControl& backupWorker_;
  std::string lastsPath_;
  Clock clock_;
  std::unique_ptr<Lasts> lasts_;
  std::unique_ptr<WallClockTimer> timer_;
  std::string timerTargetUUID_;
  std::unique_ptr<SleepWatcher> sleepWatcher_;
  std::string statusMessage_ = "Idle";
  std::function<void(const std::string&)> statusObserver_;
  std::optional<Date> lastBackupFinishDate_;
  bool asapEnforceRequested_ = false;
  bool listening_ = false;
};

}  // namespace vog
