/*
 * Keeps a list of backup destinations in memory in step with a folder of XML property lists, and
 * tells listeners what changed. A first load fills the list; after that, saves, deletions and the
 * folder watcher lead to targetFilesChanged, which reads the folder again, swaps the list and
 * compares old with new by UUID. Watcher events reach it through the dispatcher; one that comes
 * while none is set is kept as a pending flag. mutex_ guards the list, listeners, dispatcher and
 * flag, while reloadMutex_ keeps whole reloads apart.
 */
#include "destinations/TargetFactory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "groundwork/shared/FileContents.h"
#include "destinations/FolderWatcher.h"
#include "destinations/UUIDShape.h"
#include "groundwork/shared/FileManagerAdditions.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UserLibrary.h"

namespace vog {
namespace {

// The whole of a small regular file. Opened without blocking so that a FIFO
// dropped into the folder cannot stall a reload.
Result<Bytes> readRegularFile(const std::string& path) {
  auto text = FileContents::readFile(path, FileContents::kNoLimit, {.nonBlocking = true, .regularOnly = true});
  if (!text) {
    const int e = text.error().err;
    // The failed step picks the message. A path that is not a regular file, such as a subfolder,
    // gets code -1 instead of an errno; a failed read leaves the switch for the return below it.
    switch (text.error().step) {
      case FileContents::Step::Open:
        return fail(unixError(e, fmt::format("open {}", path), fmt::format("open({})", path)));
      case FileContents::Step::Stat:
        return fail(unixError(e, fmt::format("fstat {}", path), fmt::format("fstat({})", path)));
      case FileContents::Step::NotRegular:
        return fail(TargetFactory::errorDomain(), -1, fmt::format("{} is not a regular file", path));
      case FileContents::Step::Read:
        break;
    }
    return fail(unixError(e, fmt::format("read {}", path), fmt::format("read({})", path)));
  }
  return Bytes(text->begin(), text->end());
}

}  // namespace

// The instance is never deleted, so its watcher and mutexes stay usable until the process ends.
TargetFactory& TargetFactory::sharedTargetFactory() {
  // Function-local statics are made once under the compiler's own lock.
  static TargetFactory* shared = new TargetFactory(targetsDir(), kWatchLatency);
  return *shared;
}

std::string TargetFactory::targetsDir() { return UserLibrary::vogUserLibraryPath() + "/config/targets"; }

TargetFactory::TargetFactory(std::string targetsDirectory, std::optional<std::chrono::milliseconds> watchLatency)
    : targetsDirectory_(std::move(targetsDirectory)) {
  // The watch starts before the first load, so a change made during the load
  // causes a reload.
  if (watchLatency) {
    watcher_ = std::make_unique<FolderWatcher>(targetsDirectory_, *watchLatency, [this] { filesChanged(); });
    // A failed watch is not fatal: the list still loads, and later changes are picked up by
    // refresh().
    if (auto started = watcher_->start(); !started) {
      LogError("failed to watch {} for changes: {}", targetsDirectory_, started.error().localizedDescription());
      watcher_.reset();
    }
  }
  load();
}

// The watcher goes first because its callback uses this object's mutex and dispatcher.
TargetFactory::~TargetFactory() { watcher_.reset(); }

void TargetFactory::load() {
  // The folder is read before mutex_ is taken, so readers of the list do not wait for the disk.
  auto targets = readSortedTargets();
  std::lock_guard lock(mutex_);
  if (!targets) {
    LogError("failed to load targets: {}", targets.error().localizedDescription());
    targets_.clear();
    return;
  }
  targets_ = std::move(*targets);
}

// Returns a copy, so a caller can go through it while a reload swaps the list.
std::vector<Target> TargetFactory::sortedTargets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

std::optional<Target> TargetFactory::targetWithUUID(std::string_view uuid) const {
  std::lock_guard lock(mutex_);
  for (const auto& target : targets_)
    if (target.targetUUID() == uuid) return target;
  return std::nullopt;
}

void TargetFactory::addChangeListener(TargetFactoryChangeListener& listener) {
  std::lock_guard lock(mutex_);
  // Adding a listener twice has no further effect. The bare pointer is not owned, so a listener
  // must be removed before it is destroyed.
  if (std::find(listeners_.begin(), listeners_.end(), &listener) == listeners_.end()) listeners_.push_back(&listener);
}

void TargetFactory::removeChangeListener(TargetFactoryChangeListener& listener) {
  std::lock_guard lock(mutex_);
  std::erase(listeners_, &listener);
}

void TargetFactory::setDispatcher(TargetFactoryDispatcher* dispatcher) {
  bool deliverNow = false;
  {
    std::lock_guard lock(mutex_);
    dispatcher_ = dispatcher;
    deliverNow = dispatcher_ != nullptr && changePending_;
    changePending_ = false;
  }
  // Dispatched after mutex_ is released, because targetFilesChanged takes it too and a dispatcher
  // may run the task at once.
  if (deliverNow) dispatcher->dispatch([this] { targetFilesChanged(); });
}

void TargetFactory::filesChanged() {
  TargetFactoryDispatcher* dispatcher = nullptr;
  {
    std::lock_guard lock(mutex_);
    dispatcher = dispatcher_;
    if (dispatcher == nullptr) changePending_ = true;
  }
  if (dispatcher != nullptr) dispatcher->dispatch([this] { targetFilesChanged(); });
}

void TargetFactory::refresh() { targetFilesChanged(); }

Result<std::vector<Target>> TargetFactory::readSortedTargets() const {
  std::vector<Target> targets;
  DIR* dir = ::opendir(targetsDirectory_.c_str());
  if (dir == nullptr) {
    // A folder that does not exist yet means no destinations, not an error; saveTarget creates it.
    if (errno == ENOENT) return targets;
    return fail(unixError(errno, fmt::format("opendir {}", targetsDirectory_),
                          fmt::format("opendir({})", targetsDirectory_)));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
  // cleared before the loop and saved before closedir can change it.
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int readError = errno;
  ::closedir(dir);
  if (readError != 0)
    return fail(unixError(readError, fmt::format("readdir {}", targetsDirectory_),
                          fmt::format("readdir({})", targetsDirectory_)));

  for (const auto& name : names) {
    std::string path = targetsDirectory_ + "/" + name;
    auto target = targetWithPlistPath(path);
    // One unreadable file is logged and skipped, so the other destinations still load.
    if (!target) {
      LogError("failed to parse target file {}: {}", name, target.error().localizedDescription());
      continue;
    }
    LogDebug("loaded target {} from {}", target->targetUUID(), path);
    targets.push_back(std::move(*target));
  }
  std::stable_sort(targets.begin(), targets.end(),
                   [](const Target& a, const Target& b) { return a.targetUUID() < b.targetUUID(); });
  return targets;
}

Result<Target> TargetFactory::targetWithPlistPath(const std::string& path) {
  VOG_TRY(data, readRegularFile(path));
  auto plist = DictNode::dictNodeWithXMLData(data);
  if (!plist)
    return fail(errorDomain(), -1, fmt::format("error parsing {}: {}", path, plist.error().localizedDescription()));
  auto type = plist->stringValueForKey("targetType");
  // Target::toPlist writes "s3" for all providers, so this value checks the kind of record, not
  // the provider. A missing key fails too, shown as (null).
  if (type != std::optional<std::string>("s3"))
    return fail(errorDomain(), -1, fmt::format("unknown target type '{}'", type.value_or("(null)")));
  auto target = Target::createWithPlist(*plist);
  if (!target) return fail(errorDomain(), -1, target.error().localizedDescription());
  return target;
}

void TargetFactory::targetFilesChanged() {
  // Held from the read to the last callback, so an older read cannot replace a newer one and
  // listeners get changes in order. A listener must not call refresh, saveTarget or deleteTarget
  // from its callback, as they would take this lock again.
  std::lock_guard reloadLock(reloadMutex_);
  auto loaded = readSortedTargets();
  if (!loaded) {
    // Unlike load(), a failed reload keeps the list as it was and tells listeners nothing.
    LogError("error reloading targets from files: {}", loaded.error().localizedDescription());
    return;
  }
  std::map<std::string, Target> oldByUUID;
  std::map<std::string, Target> newByUUID;
  std::vector<TargetFactoryChangeListener*> listeners;
  {
    std::lock_guard lock(mutex_);
    for (const auto& target : targets_) oldByUUID.insert_or_assign(target.targetUUID(), target);
    for (const auto& target : *loaded) newByUUID.insert_or_assign(target.targetUUID(), target);
    targets_ = std::move(*loaded);
    // Copied so that callbacks run without mutex_ and may call sortedTargets or targetWithUUID.
    listeners = listeners_;
  }
  // With A and B before and a changed B and C now, A is reported deleted, B updated and C added.
  // Matched entries leave newByUUID, so what remains there is new.
  for (const auto& [uuid, oldTarget] : oldByUUID) {
    auto found = newByUUID.find(uuid);
    if (found == newByUUID.end()) {
      for (auto* listener : listeners) listener->targetFactoryTargetWasDeleted(oldTarget);
      continue;
    }
    if (!(oldTarget == found->second))
      for (auto* listener : listeners) listener->targetFactoryTargetWasUpdatedFrom(oldTarget, found->second);
    newByUUID.erase(found);
  }
  for (const auto& [uuid, newTarget] : newByUUID)
    for (auto* listener : listeners) listener->targetFactoryTargetWasAdded(newTarget);
}

Result<std::string> TargetFactory::pathForTarget(const Target& target) const {
  // The UUID becomes a file name, and the Target constructor does not check it; a malformed one
  // fails here before the disk is touched.
  VOG_TRYV(UUIDShape::check(target.targetUUID(), "target UUID", errorDomain()));
  return fmt::format("{}/{}.target", targetsDirectory_, target.targetUUID());
}

Result<void> TargetFactory::saveTarget(const Target& target) {
  VOG_TRY(path, pathForTarget(target));
  VOG_TRYV(FileManagerAdditions::createDirectoryAtPath(targetsDirectory_, ::getuid(), ::getgid()));
  LogDebug("writing XML data for target {} to {}", target.targetUUID(), path);
  VOG_TRYV(target.toPlist().writeXMLToFile(path, ::getuid(), ::getgid()));
  // Listeners hear of the save on this thread before it returns; a later watcher event for the
  // same write finds nothing different.
  refresh();
  return {};
}

Result<void> TargetFactory::removeTargetAndSecrets(const Target& target) {
  VOG_TRY(path, pathForTarget(target));
  LogDebug("deleting XML data for target {}: {}", target.targetUUID(), path);
  // The file goes first: if that fails, the secrets stay and the call fails. Once it is gone,
  // keychain errors are just logged. The caller does the refresh.
  if (::unlink(path.c_str()) != 0)
    return fail(unixError(errno, fmt::format("unlink {}", path), fmt::format("unlink({})", path)));
  if (auto deleted = target.deleteSecret(); !deleted)
    LogError("error deleting secret for {}: {}", target.description(), deleted.error().localizedDescription());
  if (auto deleted = target.deletePassphrase(); !deleted)
    LogError("error deleting passphrase for {}: {}", target.description(), deleted.error().localizedDescription());
  return {};
}

Result<void> TargetFactory::deleteTarget(const Target& target) {
  VOG_TRYV(removeTargetAndSecrets(target));
  refresh();
  return {};
}

Result<void> TargetFactory::replaceTarget(const Target& oldTarget, const Target& newTarget) {
  // No refresh happens between removal and save, so the one in saveTarget compares both steps
  // together: a kept UUID shows as an update, a new one as a deletion and an addition.
  VOG_TRYV(removeTargetAndSecrets(oldTarget));
  return saveTarget(newTarget);
}

Result<void> TargetFactory::deleteAllTargets() {
  // Walks a copy, since each deleteTarget reloads the list. The first failure stops it, leaving
  // the remaining destinations in place.
  for (const auto& target : sortedTargets()) VOG_TRYV(deleteTarget(target));
  return {};
}

}  // namespace vog
