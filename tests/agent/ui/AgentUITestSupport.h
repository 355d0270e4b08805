// Doubles and helpers for the agent's desktop tests: a Qt application made
// once for the whole program (offscreen unless a display is set), a
// scripted AgentCore and scripted prompts that record what they were asked.
#pragma once
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/ui/AgentCore.h"
#include "agent/ui/ChooserPrompts.h"
#include "destinations/EndpointURL.h"
#include "destinations/Target.h"
#include "destinations/TargetSchedule.h"
#include "support/PeerTimeouts.h"

namespace vog::test {

// The application object every Qt test needs; made on first use.
inline QApplication& qtApp() {
  // The initializer of a function-local static runs once, on the first call, and each later call
  // returns the same object. The pointer is never deleted, so no QApplication destructor runs at
  // program exit.
  static QApplication* app = [] {
    // Must come before the constructor below, because Qt picks its platform plugin there. The last
    // argument makes setenv replace a QT_QPA_PLATFORM that is already set. A DISPLAY that is set
    // but empty still counts as set.
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to argc and argv for its whole life, so all three are static
    // and not locals of the lambda.
    static int argc = 1;
    static char name[] = "test_agent_ui";
    static char* argv[] = {name, nullptr};
    auto* made = new QApplication(argc, argv);
    // Tests open and close windows one after another; without this, closing the last visible one
    // would make Qt quit the application that later tests still use.
    made->setQuitOnLastWindowClosed(false);
    return made;
  }();
  return *app;
}

// The wait of a test that tests no time-out, as the Qt calls take it.
inline constexpr int kPeerTimeoutMs = static_cast<int>(std::chrono::milliseconds(kPeerTimeout).count());

// Runs the event loop until `done` answers true or the time is up.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = kPeerTimeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    // `done` is asked before the clock, so a condition that already holds succeeds even with a
    // time-out of 0, and one met during the last round of events still counts.
    if (timer.elapsed() > timeoutMs) return false;
    // Handles what is pending for up to 20 ms and returns early when there is nothing, so `done`
    // is polled often. A handler that itself blocks is not cut short by this limit.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// A malformed URL throws instead of returning an error, so a typing mistake in a test stops that
// test at once.
inline Target makeTarget(std::string_view endpoint, std::string uuid) {
  auto url = EndpointURL::createWithString(endpoint);
  if (!url) throw std::logic_error("bad test URL " + std::string(endpoint));
  return Target(std::move(uuid), *url, TargetSchedule(), false);
}

// Opens no window and never waits: each question is appended to `asked` as one line, its kind
// first and its texts joined by "|", and the answer is whatever the test stored beforehand.
class FakePrompts : public ChooserPrompts {
 public:
  void showAlert(const std::string& message, const std::string& informativeText, const std::string& button) override {
    asked.push_back("alert:" + message + "|" + informativeText + "|" + button);
  }
  Answer confirm(const std::string& message, const std::string& informativeText, const std::string& defaultButton,
                 const std::string& alternateButton) override {
    asked.push_back("confirm:" + message + "|" + informativeText + "|" + defaultButton + "|" + alternateButton);
    return confirmAnswer;
  }
  // The unnamed second argument is left out of the record. The stored answer is returned as it is,
  // without a check against the number of entries.
  std::optional<std::size_t> pick(const std::string& windowTitle, const std::string&,
                                  const std::vector<std::string>& entries) override {
    // Title "Back Up Now" with entries "x" and "y" is recorded as "pick:Back Up Now|x|y".
    std::string line = "pick:" + windowTitle;
    for (const auto& entry : entries) line += "|" + entry;
    asked.push_back(line);
    return pickAnswer;
  }

  std::vector<std::string> asked;
  // Unless a test changes them, a confirmation is answered with the default button and a pick is
  // answered with no choice, as after Cancel.
  Answer confirmAnswer = Answer::DefaultButton;
  std::optional<std::size_t> pickAnswer;
};

// Actions write their name to `calls` in the order they arrive; the const getters return the
// public fields and leave no trace. No action changes those fields, so resuming, for example,
// leaves `paused` as the test set it.
class FakeAgentCore : public AgentCore {
 public:
  Result<void> loadSettings() override {
    calls.push_back("loadSettings");
    if (settingsMissing) return fail("AppConfigErrorDomain", -1, "no such file");
    return {};
  }
  std::int32_t logLevel() const override { return 3; }
  bool statusItemVisible() const override { return statusItemVisibleValue; }
  bool pauseOnBattery() const override { return pauseOnBatteryValue; }
  bool growlOnSuccessfulBackup() const override { return growlOnSuccess; }
  bool agentChecksForAppUpdates() const override { return checksForUpdates; }
  // The first matching pair wins, and an unknown target gives an empty string.
  std::string computerUUIDForTargetUUID(const std::string& targetUUID) const override {
    for (const auto& [target, computer] : computerUUIDs) {
      if (target == targetUUID) return computer;
    }
    return "";
  }
  void monitorSettingsForChanges() override { calls.push_back("monitorSettingsForChanges"); }
  bool pauseConfigIsPaused() const override { return paused; }
  Date pauseResumeDate() const override { return resumeDate; }
  Result<void> resumeFromPause() override {
    // Recorded before the failure check, so a refused attempt shows up in `calls` too.
    calls.push_back("resumeFromPause");
    if (pauseNotSaved) return fail(*pauseNotSaved);
    return {};
  }
  Result<void> showPauseWindow() override {
    calls.push_back("showPauseWindow");
    if (pauseNotSaved) return fail(*pauseNotSaved);
    return {};
  }
  WorkerState workerState() const override { return worker; }
  void stopWorker() override { calls.push_back("stopWorker"); }
  void resetWorker() override { calls.push_back("resetWorker"); }
  std::string schedulerStatusMessage() const override { return schedulerMessage; }
  std::optional<Date> lastBackupFinishDate() const override { return lastFinish; }
  Result<void> backUpTargetNow(const Target& target) override {
    calls.push_back("backUpTargetNow:" + target.targetUUID());
    if (refuseBackup) return fail(refusal);
    return {};
  }
  Result<void> cleanUpTargetNow(const Target& target) override {
    calls.push_back("cleanUpTargetNow:" + target.targetUUID());
    return {};
  }
  // The recorded word is "enforceASAP", shorter than the method's name; expectations must use that
  // form.
  void enforceASAPForTarget(const Target& target) override { calls.push_back("enforceASAP:" + target.targetUUID()); }
  void resetTimer() override { calls.push_back("resetTimer"); }
  void applicationDidFinishLaunching() override { calls.push_back("applicationDidFinishLaunching"); }
  void shutdown(std::chrono::milliseconds) override { calls.push_back("shutdown"); }

  std::vector<std::string> calls;
  bool settingsMissing = false;
  bool statusItemVisibleValue = false;
  bool pauseOnBatteryValue = false;
  bool growlOnSuccess = true;
  bool checksForUpdates = false;
  bool paused = false;
  bool refuseBackup = false;
  // Set: the pause's file was not written.
  std::optional<Error> pauseNotSaved;
  // Returned by backUpTargetNow only while `refuseBackup` is true.
  Error refusal{"BackupSchedulerErrorDomain", -1, "a backup is already running"};
  Date resumeDate;
  WorkerState worker;
  std::string schedulerMessage = "Next backup at 10:00";
  std::optional<Date> lastFinish;
  // Pairs of target UUID first, computer UUID second.
  std::vector<std::pair<std::string, std::string>> computerUUIDs;
};

}  // namespace vog::test

