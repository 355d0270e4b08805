/*
 * Holds the resume date in memory behind a mutex and mirrors it in a plist. A new date from this
 * process goes through setResumeDate, which writes the file and tells the listeners. Folder
 * changes and the timer both end in pathChanged, which loads the file again, arms the timer if the
 * date is still ahead, and then tells the listeners. The mutex is not recursive, so it is released
 * before listeners are called.
 */
#include "agent/PauseConfig.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "agent/DistantDates.h"
#include "agent/MainLoop.h"
#include "agent/WallClockTimer.h"
#include "destinations/FolderWatcher.h"
#include "groundwork/plist/DictNode.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/FileManagerAdditions.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UserLibrary.h"

namespace vog {

PauseConfig& PauseConfig::sharedPauseConfig() {
  static std::mutex classLock;
  static PauseConfig* shared = nullptr;
  std::lock_guard lock(classLock);
  if (shared == nullptr) {
    // Checked only when the object is made; later calls may come from other threads.
    MainLoop::assertMainThread();
    shared = new PauseConfig(UserLibrary::vogUserLibraryPath() + "/pause", true);
  }
  return *shared;
}

PauseConfig::PauseConfig(std::string plistDir, bool watch) : plistDir_(std::move(plistDir)), resumeDate_(kDistantPast) {
  if (auto loaded = load(); !loaded) LogError("failed to load pause config: {}", loaded.error().description());
  if (watch) {
    if (auto started = monitorForChanges(); !started) {
      LogError("failed to watch {}: {}", plistDir_, started.error().description());
    }
  }
}

PauseConfig::~PauseConfig() {
  watcher_.reset();
  timer_.reset();
}

Date PauseConfig::resumeDate() const {
  std::lock_guard lock(lock_);
  return resumeDate_;
}

bool PauseConfig::isPaused() const { return Date::now() < resumeDate(); }

Result<void> PauseConfig::setResumeDate(Date resumeDate) {
  {
    // Held across the file write too, so two callers cannot leave one date in memory and the other
    // in the file.
    std::lock_guard lock(lock_);
    resumeDate_ = resumeDate;
    DictNode dict;
    dict.putDouble(resumeDate.timeIntervalSince1970(), "resumeTimeIntervalSince1970");
    const auto& owner = CacheOwnership::shared();
    VOG_TRYV(FileManagerAdditions::ensureParentPathExistsForPath(plistPath(), owner.uid(), owner.gid()));
    VOG_TRYV(dict.writeXMLToFile(plistPath(), owner.uid(), owner.gid()));
  }
  tellListeners();
  return {};
}

void PauseConfig::addChangeListener(PauseConfigChangeListener& listener) {
  std::lock_guard lock(lock_);
  if (std::find(listeners_.begin(), listeners_.end(), &listener) == listeners_.end()) listeners_.push_back(&listener);
}

void PauseConfig::removeChangeListener(PauseConfigChangeListener& listener) {
  std::lock_guard lock(lock_);
  std::erase(listeners_, &listener);
}

void PauseConfig::tellListeners() {
  // Works on a copy, so a listener may read the date or add and remove listeners during the call
  // without deadlock or a broken iteration. The pointers are not owned.
  std::vector<PauseConfigChangeListener*> listeners;
  {
    std::lock_guard lock(lock_);
    listeners = listeners_;
  }
  for (auto* l : listeners) l->pauseConfigDidChange(*this);
}

// A file that cannot be parsed returns before anything changes, so the previous date and timer
// stay in force. A file that stat cannot find means no pause.
Result<void> PauseConfig::load() {
  MainLoop::assertMainThread();
  Date date = kDistantPast;
  struct stat st{};
  if (::stat(plistPath().c_str(), &st) == 0) {
    VOG_TRY(dict, DictNode::dictNodeWithContentsOfXMLFile(plistPath()));
    // A missing key reads as 0: 1970, so no pause.
    date = Date::fromSecondsIfValid(dict.doubleValueForKey("resumeTimeIntervalSince1970")).value_or(kDistantPast);
  }
  {
    std::lock_guard lock(lock_);
    resumeDate_ = date;
  }
  // Cancelled before the date is tested, so a pause that was shortened or lifted leaves no old
  // timer behind.
  if (timer_) timer_->cancel();
  if (Date::now() < date) {
    LogDebug("setting timer to fire in {:f} seconds",
             date.timeIntervalSince1970() - Date::now().timeIntervalSince1970());
    if (!timer_) timer_ = std::make_unique<WallClockTimer>([this] { timerDidFire(); }, nullptr);
    timer_->armAt(date);
  }
  return {};
}

void PauseConfig::timerDidFire() {
  MainLoop::assertMainThread();
  // Reads the file again instead of assuming the pause is over: if the date has moved later, load
  // arms the timer anew.
  pathChanged();
}

void PauseConfig::pathChanged() {
  if (auto loaded = load(); !loaded) {
    LogError("failed to load pause config: {}", loaded.error().description());
    return;
  }
  tellListeners();
}

Result<void> PauseConfig::monitorForChanges() {
  // A posted call can still be queued when this object is destroyed. The weak pointer has expired
  // by then, so the call does nothing instead of using a dead object.
  std::weak_ptr<int> alive = alive_;
  watcher_ = std::make_unique<FolderWatcher>(plistDir_, std::chrono::milliseconds(1000), [this, alive] {
    MainLoop::post([this, alive] {
      if (alive.lock()) pathChanged();
    });
  });
  return watcher_->start();
}

}  // namespace vog
