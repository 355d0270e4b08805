// The backup worker's surroundings in tests: settings and pause state in a
// scratch library, and a delegate that records every notification and value
// change and answers the battery questions from the settings and the power
// source (UPower on the private system bus).
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/AgentTestSupport.h"
#include "agent/AppConfig.h"
#include "agent/BackupWorker.h"
#include "agent/PauseConfig.h"
#include "agent/PowerSource.h"
#include "repository/StorageTestSupport.h"

namespace vog::test {

class RecordingWorkerDelegate : public BackupWorkerDelegate {
 public:
  explicit RecordingWorkerDelegate(AppConfig& config) : config_(config) {}
  void backupWorkerPostedNotification(const AgentNotification& n) override {
    notices.push_back(n);
    if (onNotice) onNotice(n);
  }
  void backupWorkerValueDidChange(std::string_view key) override {
    if (onValue) onValue(key);
  }
  bool pauseOnBattery() override {
    ++batteryQuestions;
    return config_.pauseOnBattery();
  }
  bool onBatteryPower() override { return PowerSource::onBatteryPower(); }
  void sendEmailReport(const Target&, const std::vector<Bucket>& buckets, const std::optional<Error>& error) override {
    reports.push_back(fmt::format("{} folders, {}", buckets.size(), error ? error->description() : "no error"));
  }
  void checkForCrashReport() override { ++crashReportChecks; }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& n : notices) out.push_back(n.name());
    return out;
  }
  bool saw(std::string_view name) const {
    for (const auto& n : notices) {
      if (n.name() == name) return true;
    }
    return false;
  }
  const AgentNotification* last(std::string_view name) const {
    for (auto it = notices.rbegin(); it != notices.rend(); ++it) {
      if (it->name() == name) return &*it;
    }
    return nullptr;
  }

  std::vector<AgentNotification> notices;
  std::vector<std::string> reports;
  std::function<void(const AgentNotification&)> onNotice;
  std::function<void(std::string_view)> onValue;
  int batteryQuestions = 0;
  int crashReportChecks = 0;

 private:
  AppConfig& config_;
};

// Settings, pause state and delegate in a scratch library; make the worker last.
class WorkerSetting {
 public:
  WorkerSetting()
      : config((library.path() / "Vog" / "config" / "app_config.plist").string()),
        pause((library.path() / "Vog" / "pause").string(), false),
        delegate(config) {
    agentApp();
  }
  std::unique_ptr<BackupWorker> makeWorker(std::optional<std::string> helperPath = std::nullopt,
                                           std::chrono::milliseconds pauseAfterJob = std::chrono::milliseconds(50)) {
    BackupWorker::Options options;
    options.helperPath = std::move(helperPath);
    options.pauseAfterJob = pauseAfterJob;
    options.appInfoPath = (library.path() / "Vog" / "app_info.json").string();
    return std::make_unique<BackupWorker>(config, pause, delegate, options);
  }

  ScratchLibrary library;
  AppConfig config;
  PauseConfig pause;
  RecordingWorkerDelegate delegate;
};

}  // namespace vog::test
