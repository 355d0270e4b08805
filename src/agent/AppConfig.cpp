#include "agent/AppConfig.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "agent/MainLoop.h"
#include "destinations/FolderWatcher.h"
#include "destinations/TargetFactory.h"
#include "groundwork/plist/BooleanNode.h"
#include "groundwork/plist/DictNode.h"
#include "groundwork/plist/IntegerNode.h"
#include "groundwork/plist/RealNode.h"
#include "groundwork/plist/StringNode.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/FileManagerAdditions.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/Try.h"
#include "groundwork/shared/UserLibrary.h"

namespace vog {

namespace {

struct KeySpec {
  std::string_view keyPath;    // the property's key path
  std::string_view fileKey;    // the key in the file
  std::string_view legacyKey;  // read when fileKey is absent; empty: none
  AppConfig::Value defaultValue;
};

// The file's keys in the order they are written; index = AppConfig::Key.
const std::array<KeySpec, static_cast<std::size_t>(AppConfig::Key::count)>& specs() {
  using V = AppConfig::Value;
  static const std::array<KeySpec, static_cast<std::size_t>(AppConfig::Key::count)> table{{
      {"isNew", "isNew", "IsNew", V(true)},
      {"computerUUIDsByTargetUUID", "computerUUIDsByTargetUUID", "", V(false)},  // the map, kept apart
      {"bcLogLevel", "logLevel", "LogLevel", V(std::int32_t{3})},
      {"commitTrimIntervalSeconds", "commitTrimIntervalSeconds", "CommitTrimIntervalMinutes", V(1209600.0)},
      {"selectedThrottleIndex", "selectedThrottleIndex", "SelectedThrottleIndex", V(std::int32_t{0})},
      {"throttleKBPS", "throttleKBPS", "ThrottleKBPS", V(std::int32_t{100})},
      {"showHiddenFilesInFileSelectionDialog", "showHiddenFilesInFileSelectionDialog",
       "ShowHiddenFilesInFileSelectionDialog", V(false)},
      {"uploadInParallel", "uploadInParallel", "", V(false)},
      {"thinBackups", "thinBackups", "", V(false)},
      {"growlOnSuccessfulBackup", "growlOnSuccessfulBackup", "", V(true)},
      {"statusItemVisible", "statusItemVisible", "StatusItemVisible", V(true)},
      {"agentChecksForAppUpdates", "agentChecksForAppUpdates", "AgentChecksForAppUpdates", V(false)},
      {"preventSleepDuringBackup", "preventSleepDuringBackup", "", V(false)},
      {"minimumPackUtilizationPercentage", "minimumPackUtilizationPercentage", "MinimumPackUtilizationPercentage",
       V(std::int32_t{40})},
      {"runAsRoot", "runAsRoot", "", V(false)},
      {"pauseOnBattery", "pauseOnBattery", "", V(false)},
      {"emailEnabled", "emailEnabled", "", V(false)},
      {"emailErrorsOnly", "emailErrorsOnly", "", V(false)},
      {"emailFromAddress", "emailFromAddress", "", V(std::string())},
      {"emailToAddress", "emailToAddress", "", V(std::string())},
      {"emailSubject", "emailSubject", "", V(std::string())},
      {"emailSMTPHostname", "emailSMTPHostname", "", V(std::string())},
      {"emailSMTPPort", "emailSMTPPort", "", V(std::int32_t{25})},
      {"emailUseTLS", "emailUseTLS", "", V(false)},
      {"emailAuthenticationType", "emailAuthenticationType", "", V(std::int32_t{0})},
      {"emailUsername", "emailUsername", "", V(std::string())},
      {"useSpecificWirelessNetworks", "useSpecificWirelessNetworks", "", V(false)},
  }};
  return table;
}

const KeySpec& spec(AppConfig::Key key) { return specs()[static_cast<std::size_t>(key)]; }

// A value of the property's type from a node of the file; numbers convert
// between integer, real and boolean nodes. nullopt for a node of no usable type.
std::optional<AppConfig::Value> valueFromNode(const PListNode& node, const AppConfig::Value& like) {
  std::optional<double> number;
  if (node.type() == PLN_INTEGER) number = static_cast<double>(static_cast<const IntegerNode&>(node).longlongValue());
  if (node.type() == PLN_REAL) number = static_cast<const RealNode&>(node).doubleValue();
  if (node.type() == PLN_BOOLEAN) number = static_cast<const BooleanNode&>(node).booleanValue() ? 1.0 : 0.0;
  if (std::holds_alternative<std::string>(like)) {
    if (node.type() != PLN_STRING) return std::nullopt;
    return AppConfig::Value(static_cast<const StringNode&>(node).stringValue().value_or(""));
  }
  if (!number) return std::nullopt;
  if (std::holds_alternative<bool>(like)) return AppConfig::Value(*number != 0.0);
  if (std::holds_alternative<std::int32_t>(like)) return AppConfig::Value(static_cast<std::int32_t>(*number));
  return AppConfig::Value(*number);
}

}  // namespace

std::string AppConfig::defaultConfigPath() { return UserLibrary::vogUserLibraryPath() + "/config/app_config.plist"; }

AppConfig::AppConfig() : AppConfig(defaultConfigPath()) {}

AppConfig::AppConfig(std::string configPath) : configPath_(std::move(configPath)) {
  for (std::size_t i = 0; i < values_.size(); ++i) values_[i] = specs()[i].defaultValue;
  const std::int32_t level = currentLogLevel();
  values_[static_cast<std::size_t>(Key::bcLogLevel)] = level > 0 ? level : std::int32_t{LOG_LEVEL_INFO};
}

AppConfig::~AppConfig() = default;

std::string_view AppConfig::keyPath(Key key) { return spec(key).keyPath; }

bool AppConfig::boolValue(Key key) const {
  std::lock_guard lock(mutex_);
  return std::get<bool>(values_[static_cast<std::size_t>(key)]);
}
std::int32_t AppConfig::intValue(Key key) const {
  std::lock_guard lock(mutex_);
  return std::get<std::int32_t>(values_[static_cast<std::size_t>(key)]);
}
double AppConfig::doubleValue(Key key) const {
  std::lock_guard lock(mutex_);
  return std::get<double>(values_[static_cast<std::size_t>(key)]);
}
std::string AppConfig::stringValue(Key key) const {
  std::lock_guard lock(mutex_);
  return std::get<std::string>(values_[static_cast<std::size_t>(key)]);
}

void AppConfig::setValue(Key key, Value value) {
  {
    std::lock_guard lock(mutex_);
    Value& slot = values_[static_cast<std::size_t>(key)];
    if (slot.index() != value.index()) throw std::logic_error("AppConfig: value of the wrong type");
    if (slot == value) return;
    slot = std::move(value);
  }
  announce(keyPath(key));
  autosaveNow();
}

void AppConfig::announce(std::string_view keyPath) {
  const auto observers = observers_;  // an observer may remove itself
  for (AppConfigObserver* o : observers) o->appConfigValueDidChange(*this, keyPath);
}

void AppConfig::addObserver(AppConfigObserver& observer) {
  if (std::find(observers_.begin(), observers_.end(), &observer) == observers_.end()) observers_.push_back(&observer);
}
void AppConfig::removeObserver(AppConfigObserver& observer) { std::erase(observers_, &observer); }

bool AppConfig::autosave() const { return autosave_; }
void AppConfig::setAutosave(bool autosave) { autosave_ = autosave; }

void AppConfig::autosaveNow() {
  if (loading_ || !autosave_) return;
  if (auto saved = save(); !saved) LogError("failed to save {}: {}", configPath_, saved.error().description());
}

std::optional<std::string> AppConfig::computerUUIDForTargetUUID(std::string_view targetUUID) const {
  std::lock_guard lock(mutex_);
  auto it = computerUUIDsByTargetUUID_.find(targetUUID);
  if (it == computerUUIDsByTargetUUID_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string, std::less<>> AppConfig::computerUUIDsByTargetUUID() const {
  std::lock_guard lock(mutex_);
  return computerUUIDsByTargetUUID_;
}

void AppConfig::setMap(std::map<std::string, std::string, std::less<>> map) {
  {
    std::lock_guard lock(mutex_);
    if (computerUUIDsByTargetUUID_ == map) return;
    computerUUIDsByTargetUUID_ = std::move(map);
  }
  announce(keyPath(Key::computerUUIDsByTargetUUID));
}

void AppConfig::setComputerUUID(std::string computerUUID, std::string targetUUID) {
  auto map = computerUUIDsByTargetUUID();
  map[std::move(targetUUID)] = std::move(computerUUID);
  setMap(std::move(map));
  autosaveNow();
}

void AppConfig::removeComputerUUIDForTargetUUID(std::string_view targetUUID) {
  auto map = computerUUIDsByTargetUUID();
  if (auto it = map.find(targetUUID); it != map.end()) map.erase(it);
  setMap(std::move(map));
  autosaveNow();
}

std::string AppConfig::localEncryptionPassword() const {
  std::lock_guard lock(mutex_);
  return localEncryptionPassword_;
}
void AppConfig::setLocalEncryptionPassword(std::string password) {
  std::lock_guard lock(mutex_);
  localEncryptionPassword_ = std::move(password);
}

DictNode AppConfig::toDictNode() const {
  DictNode dict;
  dict.putInt(kAppConfigVersion, "appConfigVersion");
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const KeySpec& s = specs()[i];
    if (static_cast<Key>(i) == Key::computerUUIDsByTargetUUID) {
      auto map = std::make_unique<DictNode>();
      for (const auto& [target, computer] : computerUUIDsByTargetUUID_) map->putString(computer, target);
      dict.put(std::move(map), s.fileKey);
      continue;
    }
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) dict.putBoolean(v, s.fileKey);
          else if constexpr (std::is_same_v<T, std::int32_t>) dict.putInt(v, s.fileKey);
          else if constexpr (std::is_same_v<T, double>) dict.putDouble(v, s.fileKey);
          else dict.putString(v, s.fileKey);
        },
        values_[i]);
  }
  return dict;
}

Result<void> AppConfig::save() {
  std::lock_guard lock(mutex_);  // a getter on another thread waits for the write
  const DictNode dict = toDictNode();
  const auto& owner = CacheOwnership::shared();
  VOG_TRYV(FileManagerAdditions::ensureParentPathExistsForPath(configPath_, owner.uid(), owner.gid()));
  return dict.writeXMLToFile(configPath_, owner.uid(), owner.gid());
}

Result<void> AppConfig::loadWithCreateNew(bool createNew) {
  struct stat st{};
  if (::stat(configPath_.c_str(), &st) != 0) {
    if (!createNew) return fail(errorDomain(), -1, configPath_ + " not found");
    setValue(Key::bcLogLevel, std::int32_t{LOG_LEVEL_INFO});
    setLogLevel(LOG_LEVEL_INFO);
    return save();
  }
  auto parsed = DictNode::dictNodeWithContentsOfXMLFile(configPath_);
  if (!parsed) {
    if (parsed.error().domain() == "DictNodeErrorDomain") {
      return fail(errorDomain(), -1, "error parsing " + configPath_ + ": " + parsed.error().description());
    }
    return fail(parsed.error());
  }
  const DictNode& dict = *parsed;

  bool usedLegacyKey = false;
  loading_ = true;
  for (std::size_t i = 0; i < values_.size(); ++i) {
    const Key key = static_cast<Key>(i);
    if (key == Key::computerUUIDsByTargetUUID) continue;
    const KeySpec& s = specs()[i];
    const PListNode* node = dict.nodeForKey(s.fileKey);
    if (node == nullptr && !s.legacyKey.empty()) {
      node = dict.nodeForKey(s.legacyKey);
      if (node != nullptr) usedLegacyKey = true;
    }
    if (node == nullptr) continue;
    Value like;
    {
      std::lock_guard lock(mutex_);
      like = values_[i];
    }
    if (auto v = valueFromNode(*node, like)) setValue(key, std::move(*v));
  }
  loading_ = false;

  // An old file names one computer UUID: it belongs to the first destination.
  const auto legacyComputer = dict.stringValueForKey("localComputerUUID");
  bool tookLegacyComputer = false;
  if (legacyComputer && !legacyComputer->empty()) {
    const auto targets = TargetFactory::sharedTargetFactory().sortedTargets();
    if (!targets.empty()) {
      auto map = computerUUIDsByTargetUUID();
      map[targets.front().targetUUID()] = *legacyComputer;
      loading_ = true;
      setMap(std::move(map));
      loading_ = false;
      tookLegacyComputer = true;
    }
  }
  if (!tookLegacyComputer) {
    if (const DictNode* mapNode = dict.dictNodeForKey("computerUUIDsByTargetUUID")) {
      std::map<std::string, std::string, std::less<>> map;
      for (const auto& target : mapNode->orderedKeySet()) {
        if (auto computer = mapNode->stringValueForKey(target)) map[target] = *computer;
      }
      setMap(std::move(map));
    }
  }

  if (createNew || usedLegacyKey) return save();
  return {};
}

void AppConfig::pathChanged() {
  if (auto loaded = loadWithCreateNew(false); !loaded) {
    LogError("error loading app config: {}", loaded.error().description());
  }
}

Result<void> AppConfig::monitorForChanges() {
  const std::string folder = std::filesystem::path(configPath_).parent_path().string();
  std::weak_ptr<int> alive = alive_;
  auto reload = [this, alive] {
    MainLoop::post([this, alive] {
      if (alive.lock()) pathChanged();
    });
  };
  // The folder's own entries, and the destination files one level below it.
  watcher_ = std::make_unique<FolderWatcher>(folder, std::chrono::milliseconds(1000), reload);
  VOG_TRYV(watcher_->start());
  targetsWatcher_ = std::make_unique<FolderWatcher>(folder + "/targets", std::chrono::milliseconds(1000), reload);
  return targetsWatcher_->start();
}

}  // namespace vog
