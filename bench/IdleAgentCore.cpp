// The agent's headless core at rest, for the idle benchmark
// (bench/idle_agent_core.sh): settings, pause state, destination registry,
// worker and scheduler set up as at start-up, with one hourly destination
// backed up a moment ago, so the scheduler's timer is armed an hour ahead
// and nothing else is due. Runs the main loop for the given number of
// seconds (default 60), then prints its resident memory.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <QCoreApplication>
#include <QTimer>

#include "agent/AppConfig.h"
#include "agent/BackupScheduler.h"
#include "agent/BackupWorker.h"
#include "agent/Lasts.h"
#include "agent/PauseConfig.h"
#include "agent/PowerSource.h"
#include "destinations/TargetFactory.h"
#include "groundwork/shared/Log.h"

namespace {

class QuietDelegate : public vog::BackupWorkerDelegate {
 public:
  explicit QuietDelegate(vog::AppConfig& config) : config_(config) {}
  void backupWorkerPostedNotification(const vog::AgentNotification&) override {}
  bool pauseOnBattery() override { return config_.pauseOnBattery(); }
  bool onBatteryPower() override { return vog::PowerSource::onBatteryPower(); }

 private:
  vog::AppConfig& config_;
};

std::string residentMemory() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return line;
  }
  return "VmRSS: unknown";
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  QCoreApplication app(argc, argv);
  vog::setLogLevel(vog::LOG_LEVEL_WARN);

  vog::TargetFactory& registry = vog::TargetFactory::sharedTargetFactory();
  const vog::Target target("0D1E0000-0000-4000-8000-000000000001",
                           vog::EndpointURL::createWithString("http://AKID@127.0.0.1:1/idle").value(),
                           vog::TargetSchedule(0, 1, 0, 0, 24, false, 0, 0), false);
  if (!registry.saveTarget(target)) return 1;
  {
    vog::Lasts lasts;
    lasts.setLastBackupStartDate(vog::Date::now(), target.targetUUID());
    lasts.setLastEnforceDate(vog::Date::now(), target.targetUUID());
  }

  vog::AppConfig config;
  if (!config.loadWithCreateNew(true)) return 1;
  vog::PauseConfig& pause = vog::PauseConfig::sharedPauseConfig();
  QuietDelegate delegate(config);
  vog::BackupWorker worker(config, pause, delegate, {});
  vog::BackupScheduler scheduler(registry, worker);
  worker.setBackupScheduler(&scheduler);
  worker.applicationDidFinishLaunching();
  scheduler.applicationDidFinishLaunching();
  if (!config.monitorForChanges()) return 1;

  std::fprintf(stderr, "idle: %s\n", scheduler.statusMessage().c_str());
  QTimer::singleShot(seconds * 1000, &app, [] { QCoreApplication::quit(); });
  app.exec();
  std::printf("%s\n", residentMemory().c_str());
  return 0;
}
