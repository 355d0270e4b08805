// The agent's settings, shared with the main application through one XML
// property list, "config/app_config.plist" in the user library folder. The
// main application edits the file; the agent loads it at start-up, reloads
// it when anything in the "config" folder changes (inotify, coalesced for
// one second, delivered on the main thread), and writes the whole file back
// whenever one of its properties really changes (autosave). Observers hear
// each real change once.
//
// Getters are safe on any thread (the worker reads settings during a job):
// every value, the computer-UUID map included, is guarded by one mutex, the
// "AppConfig lock". Setters, load, save and the watch belong to the main thread.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/AppConfigObserver.h"
#include "groundwork/shared/Error.h"

namespace vog {

class DictNode;
class FolderWatcher;

class AppConfig {
 public:
  static constexpr std::string_view errorDomain() { return "AppConfigErrorDomain"; }
  static constexpr std::int32_t kAppConfigVersion = 4;

  // Properties stored in the file, in the file's order after "appConfigVersion".
  enum class Key : std::size_t {
    isNew, computerUUIDsByTargetUUID, bcLogLevel, commitTrimIntervalSeconds, selectedThrottleIndex, throttleKBPS,
    showHiddenFilesInFileSelectionDialog, uploadInParallel, thinBackups, growlOnSuccessfulBackup, statusItemVisible,
    agentChecksForAppUpdates, preventSleepDuringBackup, minimumPackUtilizationPercentage, runAsRoot, pauseOnBattery,
    emailEnabled, emailErrorsOnly, emailFromAddress, emailToAddress, emailSubject, emailSMTPHostname, emailSMTPPort,
    emailUseTLS, emailAuthenticationType, emailUsername, useSpecificWirelessNetworks, count
  };
  using Value = std::variant<bool, std::int32_t, double, std::string>;

  // "<user library>/config/app_config.plist".
  static std::string defaultConfigPath();

  // Defaults of the table; the log level is the process's current one.
  AppConfig();
  // Over another file (tests).
  explicit AppConfig(std::string configPath);
  ~AppConfig();
  AppConfig(const AppConfig&) = delete;
  AppConfig& operator=(const AppConfig&) = delete;

  const std::string& configPath() const { return configPath_; }

  // Main thread. A missing file fails ("<config path> not found") unless createNew, which
  // keeps the defaults, sets and applies log level 3 and saves.
  [[nodiscard]] Result<void> loadWithCreateNew(bool createNew);
  // Writes the whole file now.
  [[nodiscard]] Result<void> save();
  // Starts the watch of the file's folder; each change reloads the file.
  [[nodiscard]] Result<void> monitorForChanges();
  // What the watch runs (also callable directly): reload, log a failure.
  void pathChanged();

  // Observers are not owned; remove one before it is destroyed.
  void addObserver(AppConfigObserver& observer);
  void removeObserver(AppConfigObserver& observer);

  bool autosave() const;
  void setAutosave(bool autosave);

  // Typed access; getters from any thread.
  bool boolValue(Key key) const;
  std::int32_t intValue(Key key) const;
  double doubleValue(Key key) const;
  std::string stringValue(Key key) const;
  void setValue(Key key, Value value);
  static std::string_view keyPath(Key key);

  bool isNew() const { return boolValue(Key::isNew); }
  std::int32_t bcLogLevel() const { return intValue(Key::bcLogLevel); }
  double commitTrimIntervalSeconds() const { return doubleValue(Key::commitTrimIntervalSeconds); }
  std::int32_t selectedThrottleIndex() const { return intValue(Key::selectedThrottleIndex); }
  std::int32_t throttleKBPS() const { return intValue(Key::throttleKBPS); }
  bool showHiddenFilesInFileSelectionDialog() const { return boolValue(Key::showHiddenFilesInFileSelectionDialog); }
  bool uploadInParallel() const { return boolValue(Key::uploadInParallel); }
  bool thinBackups() const { return boolValue(Key::thinBackups); }
  bool growlOnSuccessfulBackup() const { return boolValue(Key::growlOnSuccessfulBackup); }
  bool statusItemVisible() const { return boolValue(Key::statusItemVisible); }
  bool agentChecksForAppUpdates() const { return boolValue(Key::agentChecksForAppUpdates); }
  bool preventSleepDuringBackup() const { return boolValue(Key::preventSleepDuringBackup); }
  std::int32_t minimumPackUtilizationPercentage() const { return intValue(Key::minimumPackUtilizationPercentage); }
  bool runAsRoot() const { return boolValue(Key::runAsRoot); }
  bool pauseOnBattery() const { return boolValue(Key::pauseOnBattery); }
  bool emailEnabled() const { return boolValue(Key::emailEnabled); }
  bool emailErrorsOnly() const { return boolValue(Key::emailErrorsOnly); }
  std::string emailFromAddress() const { return stringValue(Key::emailFromAddress); }
  std::string emailToAddress() const { return stringValue(Key::emailToAddress); }
  std::string emailSubject() const { return stringValue(Key::emailSubject); }
  std::string emailSMTPHostname() const { return stringValue(Key::emailSMTPHostname); }
  std::int32_t emailSMTPPort() const { return intValue(Key::emailSMTPPort); }
  bool emailUseTLS() const { return boolValue(Key::emailUseTLS); }
  std::int32_t emailAuthenticationType() const { return intValue(Key::emailAuthenticationType); }
  std::string emailUsername() const { return stringValue(Key::emailUsername); }
  bool useSpecificWirelessNetworks() const { return boolValue(Key::useSpecificWirelessNetworks); }

  void setIsNew(bool v) { setValue(Key::isNew, v); }
  void setBcLogLevel(std::int32_t v) { setValue(Key::bcLogLevel, v); }
  void setCommitTrimIntervalSeconds(double v) { setValue(Key::commitTrimIntervalSeconds, v); }
  void setSelectedThrottleIndex(std::int32_t v) { setValue(Key::selectedThrottleIndex, v); }
  void setThrottleKBPS(std::int32_t v) { setValue(Key::throttleKBPS, v); }
  void setShowHiddenFilesInFileSelectionDialog(bool v) { setValue(Key::showHiddenFilesInFileSelectionDialog, v); }
  void setUploadInParallel(bool v) { setValue(Key::uploadInParallel, v); }
  void setThinBackups(bool v) { setValue(Key::thinBackups, v); }
  void setGrowlOnSuccessfulBackup(bool v) { setValue(Key::growlOnSuccessfulBackup, v); }
  void setStatusItemVisible(bool v) { setValue(Key::statusItemVisible, v); }
  void setAgentChecksForAppUpdates(bool v) { setValue(Key::agentChecksForAppUpdates, v); }
  void setPreventSleepDuringBackup(bool v) { setValue(Key::preventSleepDuringBackup, v); }
  void setMinimumPackUtilizationPercentage(std::int32_t v) { setValue(Key::minimumPackUtilizationPercentage, v); }
  void setRunAsRoot(bool v) { setValue(Key::runAsRoot, v); }
  void setPauseOnBattery(bool v) { setValue(Key::pauseOnBattery, v); }
  void setEmailEnabled(bool v) { setValue(Key::emailEnabled, v); }
  void setEmailErrorsOnly(bool v) { setValue(Key::emailErrorsOnly, v); }
  void setEmailFromAddress(std::string v) { setValue(Key::emailFromAddress, std::move(v)); }
  void setEmailToAddress(std::string v) { setValue(Key::emailToAddress, std::move(v)); }
  void setEmailSubject(std::string v) { setValue(Key::emailSubject, std::move(v)); }
  void setEmailSMTPHostname(std::string v) { setValue(Key::emailSMTPHostname, std::move(v)); }
  void setEmailSMTPPort(std::int32_t v) { setValue(Key::emailSMTPPort, v); }
  void setEmailUseTLS(bool v) { setValue(Key::emailUseTLS, v); }
  void setEmailAuthenticationType(std::int32_t v) { setValue(Key::emailAuthenticationType, v); }
  void setEmailUsername(std::string v) { setValue(Key::emailUsername, std::move(v)); }
  void setUseSpecificWirelessNetworks(bool v) { setValue(Key::useSpecificWirelessNetworks, v); }

  // The computer UUID kept for a destination; any thread.
  std::optional<std::string> computerUUIDForTargetUUID(std::string_view targetUUID) const;
  std::map<std::string, std::string, std::less<>> computerUUIDsByTargetUUID() const;
  // Change the map and autosave (main thread).
  void setComputerUUID(std::string computerUUID, std::string targetUUID);
  void removeComputerUUIDForTargetUUID(std::string_view targetUUID);

  // Kept in memory only: never saved or loaded.
  std::string localEncryptionPassword() const;
  void setLocalEncryptionPassword(std::string password);

 private:
  void autosaveNow();
  void announce(std::string_view keyPath);
  void setMap(std::map<std::string, std::string, std::less<>> map);
  DictNode toDictNode() const;

  const std::string configPath_;
  mutable std::mutex mutex_;  // the "AppConfig lock"
  std::array<Value, static_cast<std::size_t>(Key::count)> values_;
  std::map<std::string, std::string, std::less<>> computerUUIDsByTargetUUID_;
  std::string localEncryptionPassword_;
  bool loading_ = false;
  bool autosave_ = true;
  std::vector<AppConfigObserver*> observers_;
  std::unique_ptr<FolderWatcher> watcher_;
  std::unique_ptr<FolderWatcher> targetsWatcher_;
  // Queued reloads check it, so none runs after the object is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vog
