/*
 * Decides which destination the worker serves next and when. resetTimer() is the centre: it works
 * out a backup date and an enforcement date for each destination, then starts a job at once, arms
 * one timer for the earlier date, or reports that nothing is planned. Launch, wake, clock changes,
 * destination changes and the end of a job all lead back to it, so each plan is made afresh from
 * the dates kept in Lasts. The timer serves one event and is not rearmed when it starts a job;
 * backupWorkerDidFinish() makes the next plan.
 */
#include "agent/BackupScheduler.h"

#include <QDateTime>
#include <QLocale>

#include "agent/DistantDates.h"
#include "agent/MainLoop.h"
#include "agent/NextBackupTimeCalculator.h"
#include "agent/SleepWatcher.h"
#include "agent/WallClockTimer.h"
#include "destinations/TargetFactory.h"
#include "groundwork/shared/Log.h"

namespace vog {

namespace {

// The short date and time style of the current locale.
std::string shortText(Date d) {
  const QDateTime dt = QDateTime::fromMSecsSinceEpoch(d.millisSince1970());
  return QLocale().toString(dt, QLocale::ShortFormat).toStdString();
}

std::string logText(Date d) { return fmt::format("{:.3f}", d.timeIntervalSince1970()); }

Date plusHours(Date d, std::uint32_t hours) {
  // The cast comes before the multiplication because 32-bit arithmetic would wrap from 1194 hours
  // on (1194 * 3,600,000 = 4,298,400,000, above 4,294,967,295).
  return Date::fromMillis(d.millisSince1970() + static_cast<std::int64_t>(hours) * 3600 * 1000);
}

}  // namespace

BackupScheduler::BackupScheduler(TargetFactory& targetFactory, BackupWorkerControl& backupWorker,
                                 std::string lastsPath, Clock clock)
    : targetFactory_(targetFactory),
      backupWorker_(backupWorker),
      lastsPath_(lastsPath.empty() ? Lasts::defaultDatPath() : std::move(lastsPath)),
      clock_(std::move(clock)) {}

BackupScheduler::~BackupScheduler() {
  // Registration happens in applicationDidFinishLaunching(), so a scheduler that was not launched
  // has nothing to remove. The factory must outlive this object.
  if (listening_) targetFactory_.removeChangeListener(*this);
}

void BackupScheduler::applicationDidFinishLaunching() {
  MainLoop::assertMainThread();
  lasts_ = std::make_unique<Lasts>(lastsPath_);
  const auto targets = targetFactory_.sortedTargets();
  if (targets.empty()) {
    lastBackupFinishDate_.reset();
  } else {
    const Date current = now();
    Date latest = kDistantPast;
    // The overall finish date is the latest of all destinations: finishes on Monday and Wednesday
    // give Wednesday.
    for (const auto& t : targets) latest = std::max(latest, lastBackupFinishDate(t, current));
    lastBackupFinishDate_ = latest;
  }
  targetFactory_.addChangeListener(*this);
  listening_ = true;
  sleepWatcher_ = std::make_unique<SleepWatcher>([this] { didWake(); });
  resetTimer();
}

void BackupScheduler::setStatusMessage(std::string message) {
  if (message == statusMessage_) return;
  // Stored before the observer is called, so an observer that reads the message back sees the new
  // text.
  statusMessage_ = std::move(message);
  if (statusObserver_) statusObserver_(statusMessage_);
}

std::optional<Date> BackupScheduler::timerFireDate() const {
  if (!timer_) return std::nullopt;
  return timer_->fireDate();
}

void BackupScheduler::cancelTimer() {
  // The timer object is kept, so a later resetTimer() can arm it again with the same callbacks.
  if (timer_) timer_->cancel();
  timerTargetUUID_.clear();
}

std::uint32_t BackupScheduler::enforcementIntervalHours(const TargetSchedule& schedule) {
  const std::uint32_t hours = schedule.budgetEnforcementIntervalHours();
  // With an interval of 0 the next enforcement date would equal the last one, and the destination
  // would be due again after each run.
  return hours == 0 ? kDefaultEnforcementIntervalHours : hours;
}

// A date recorded while the clock was ahead would hold the schedule back
// until the clock caught up with it (a year, for a clock a year ahead), and
// a finish next year would be shown as "Last backup": such a date is
// recorded again as now, so the schedule runs on from here.
Date BackupScheduler::recordedDateNoLaterThan(const Target& target, Date current, std::string_view what,
                                              Date (Lasts::*get)(std::string_view) const,
                                              void (Lasts::*set)(Date, std::string_view)) {
  // The get and set arguments must name the same kind of date, or the correction lands in another
  // record. lasts_ must exist by now. With the clock at 12:00, a record of 18:00 becomes 12:00,
  // and a 24-hour interval then ends at 12:00 tomorrow instead of 18:00.
  const Date recorded = (lasts_.get()->*get)(target.targetUUID());
  if (recorded <= current) return recorded;
  LogWarn("last {} date for target {} is in the future; taking now", what, target.targetUUID());
  (lasts_.get()->*set)(current, target.targetUUID());
  return current;
}

Date BackupScheduler::lastBackupStartDate(const Target& target, Date current) {
  return recordedDateNoLaterThan(target, current, "backup start", &Lasts::lastBackupStartDateForTargetUUID,
                                 &Lasts::setLastBackupStartDate);
}

Date BackupScheduler::lastBackupFinishDate(const Target& target, Date current) {
  return recordedDateNoLaterThan(target, current, "backup finish", &Lasts::lastBackupFinishDateForTargetUUID,
                                 &Lasts::setLastBackupFinishDate);
}

Date BackupScheduler::lastEnforceDate(const Target& target, Date current) {
  return recordedDateNoLaterThan(target, current, "enforce", &Lasts::lastEnforceDateForTargetUUID,
                                 &Lasts::setLastEnforceDate);
}

Date BackupScheduler::nextEnforceDate(const Target& target, Date current) {
  return plusHours(lastEnforceDate(target, current), enforcementIntervalHours(target.targetSchedule()));
}

bool BackupScheduler::validationDue(const Target& target) {
  const Date current = now();
  // Reaching the date exactly counts as due: enforced at 10:00 with a 24-hour interval, the
  // destination is due from 10:00 the next day.
  return nextEnforceDate(target, current) <= current;
}

void BackupScheduler::resetTimer() {
  MainLoop::assertMainThread();
  if (!lasts_) lasts_ = std::make_unique<Lasts>(lastsPath_);
  // The old plan is dropped first, because several paths below return without arming the timer.
  cancelTimer();
  const auto targets = targetFactory_.sortedTargets();
  if (targets.empty()) {
    setStatusMessage("No backup targets configured");
    return;
  }
  Date nextBackup = kDistantFuture;
  Date nextEnforce = kDistantFuture;
  const Target* backupTarget = nullptr;
  const Target* enforceTarget = nullptr;
  const Date current = now();
  if (lastBackupFinishDate_ && *lastBackupFinishDate_ > current) {
    // The clock was set back past the last finish.
    Date latest = kDistantPast;
    // Each lookup also corrects a record that lies in the future, so the new maximum cannot pass
    // the current time: with the clock set back to 12:00, a finish at 14:00 counts as 12:00.
    for (const auto& t : targets) latest = std::max(latest, lastBackupFinishDate(t, current));
    lastBackupFinishDate_ = latest;
  }
  for (const auto& t : targets) {
    const TargetSchedule& schedule = t.targetSchedule();
    const Date b = NextBackupTimeCalculator::nextBackupDateWithLastBackupStartDate(
        lastBackupStartDate(t, current), schedule, current);
    LogDetail("next backup date for {} ({}): {}", t.description(), t.targetUUID(), logText(b));
    // Not later than: on equal dates the later destination in the order wins.
    if (b <= nextBackup) {
      // A date equal to kDistantFuture is accepted too, so the pointer is set even when no backup
      // is planned, and the log lines after the loop can dereference it. It points into the local
      // list of targets, valid until this method returns.
      nextBackup = b;
      backupTarget = &t;
    }
    // A manual schedule takes no part in enforcement until enforceASAPForTarget() raises the flag.
    const Date e = (schedule.type() == TargetSchedule::kManual && !asapEnforceRequested_)
                       ? kDistantFuture
                       : nextEnforceDate(t, current);
    LogDetail("next enforce date for {} ({}): {}", t.description(), t.targetUUID(), logText(e));
    if (e <= nextEnforce) {
      nextEnforce = e;
      enforceTarget = &t;
    }
  }
  LogDetail("overall next backup date: {}; next backup target: {} ({})", logText(nextBackup),
            backupTarget->description(), backupTarget->targetUUID());
  LogDetail("overall next enforce date: {}; next enforce target: {} ({})", logText(nextEnforce),
            enforceTarget->description(), enforceTarget->targetUUID());

  // A due backup goes ahead of a due enforcement and takes its own destination's validation along.
  // Enforcement due on another destination is found when the end of this job plans again.
  if (nextBackup <= current) {
    setStatusMessage("Starting backup to " + backupTarget->endpointDisplayName());
    // The answer is not examined: a refused request is decided again after the running job.
    (void)backupWorker_.startWorkOnTarget(*backupTarget, validationDue(*backupTarget));
    return;
  }
  if (nextEnforce <= current) {
    setStatusMessage("Starting data validation/budget enforcement");
    (void)backupWorker_.startWorkOnTarget(*enforceTarget, true);
    return;
  }
  if (nextBackup == kDistantFuture && nextEnforce == kDistantFuture) {
    setStatusMessage("No backup scheduled");
    return;
  }
  // On a tie the backup is taken, and timerDidFire() still checks whether validation is due for
  // that destination.
  const bool backupFirst = nextBackup <= nextEnforce;
  const Date eventDate = backupFirst ? nextBackup : nextEnforce;
  const Target& eventTarget = backupFirst ? *backupTarget : *enforceTarget;
  if (backupFirst) {
    setStatusMessage("Next backup: " + shortText(nextBackup));
  } else if (eventTarget.budgetEnabled()) {
    setStatusMessage("Next data validation/budget enforcement: " + shortText(nextEnforce));
  } else {
    setStatusMessage("Next data validation: " + shortText(nextEnforce));
  }
  if (!timer_) {
    timer_ = std::make_unique<WallClockTimer>([this] { timerDidFire(); },
                                              [this] {
                                                // The clock was set: plan again unless a job runs.
                                                if (!backupWorker_.busy()) resetTimer();
                                              });
  }
  timerTargetUUID_ = eventTarget.targetUUID();
  // The delay is added to the timer alone; the status text shows the planned date.
  timer_->armAt(eventDate.addingSeconds(kTimerDelaySeconds));
}

void BackupScheduler::timerDidFire() {
  MainLoop::assertMainThread();
  // Copied first because cancelTimer() clears the member, and the lookup below needs the UUID.
  const std::string uuid = timerTargetUUID_;
  cancelTimer();
  auto target = targetFactory_.targetWithUUID(uuid);
  if (!target) {
    resetTimer();  // the destination went away since the timer was armed
    return;
  }
  const bool validate = validationDue(*target);
  LogDebug("timerDidFire: time to back up{}", validate ? " and validate" : "");
  (void)backupWorker_.startWorkOnTarget(*target, validate);
}

Result<void> BackupScheduler::backUpTargetNow(const Target& target) {
  MainLoop::assertMainThread();
  cancelTimer();
  // No validation is asked for here. Enforcement that is due stays due and is considered when the
  // finished job triggers resetTimer().
  return backupWorker_.startWorkOnTarget(target, false);
}

Result<void> BackupScheduler::cleanUpTargetNow(const Target& target) {
  MainLoop::assertMainThread();
  cancelTimer();
  return backupWorker_.startCleanupOnTarget(target);
}

void BackupScheduler::enforceASAPForTarget(const Target& target) {
  MainLoop::assertMainThread();
  if (!lasts_) lasts_ = std::make_unique<Lasts>(lastsPath_);
  // With the last date this far back, the next enforcement date is already past, so the
  // resetTimer() below finds this destination due.
  lasts_->setLastEnforceDate(kDistantPast, target.targetUUID());
  asapEnforceRequested_ = true;
  resetTimer();
}

void BackupScheduler::backupWorkerDidFinish() {
  // Lowered before planning again, so that manual schedules drop out of the enforcement dates.
  asapEnforceRequested_ = false;
  resetTimer();
}

void BackupScheduler::didWake() {
  LogDebug("computer woke up");
  if (!backupWorker_.busy()) resetTimer();
}

void BackupScheduler::setLastBackupStartDate(Date date, const Target& target) {
  // Opened on demand, so dates can be recorded before launch has finished.
  if (!lasts_) lasts_ = std::make_unique<Lasts>(lastsPath_);
  lasts_->setLastBackupStartDate(date, target.targetUUID());
}
void BackupScheduler::setLastBackupFinishDate(Date date, const Target& target) {
  if (!lasts_) lasts_ = std::make_unique<Lasts>(lastsPath_);
  lasts_->setLastBackupFinishDate(date, target.targetUUID());
  // Taken over without a comparison, so the job that finished last sets the overall date.
  lastBackupFinishDate_ = date;
}
void BackupScheduler::setLastEnforceDate(Date date, const Target& target) {
  if (!lasts_) lasts_ = std::make_unique<Lasts>(lastsPath_);
  lasts_->setLastEnforceDate(date, target.targetUUID());
}

// The arguments are not needed: resetTimer() fetches the whole list again.
void BackupScheduler::targetFactoryTargetWasAdded(const Target&) { resetTimer(); }
void BackupScheduler::targetFactoryTargetWasUpdatedFrom(const Target&, const Target&) { resetTimer(); }
void BackupScheduler::targetFactoryTargetWasDeleted(const Target&) { resetTimer(); }

}  // namespace vog
