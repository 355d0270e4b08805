// The VogAgent program itself in a private desktop session (Xvfb, a private
// session bus, a fake tray watcher and notification server): its status item
// registers and exports the menu, the service answers, a chooser window
// opens, a second agent ends at once, SIGTERM ends it without leaving the
// lock held, without a display it runs on without its status item, and
// without settings it shows its alert, never creates them and ends with a
// failure status; both early ends say why on standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <filesystem>
#include <fstream>

#include "agent/ui/AgentUITestSession.h"
#include "agent/ui/AgentUITestSupport.h"
#include "destinations/TargetFactory.h"
#include "groundwork/settings/AgentApp.h"
#include "groundwork/shared/FlockFile.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

constexpr const char* kTargetA = "0B8E2E4C-6F4A-4C1E-9D2A-3F5B7C9D1E2F";
constexpr const char* kTargetB = "1C9F3F5D-7A5B-4D2F-8E3B-4A6C8D0E2F30";

// Voluntary context switches of every thread of a process so far: each is
// a wait that ended, so their growth counts the process's wake-ups.
long wakeUpsOf(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(24));
    }
  }
  return total;
}

class AgentSmokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qtApp();
    std::string why;
    session_ = test::DesktopSession::start(true, why);
    if (!session_) {
      VOG_SKIP_FOR_MISSING_PEER(why);
    }
    for (const char* dir : {"home", "data/Vog/config", "config", "run"}) {
      std::filesystem::create_directories(scratch_ / dir);
    }
    std::filesystem::permissions(scratch_ / "run", std::filesystem::perms::owner_all);
    env_ = QProcessEnvironment::systemEnvironment();
    auto set = [&](const char* key, const std::string& value) { env_.insert(key, QString::fromStdString(value)); };
    set("DBUS_SESSION_BUS_ADDRESS", session_->busAddress);
    set("DISPLAY", session_->display);
    set("HOME", (scratch_ / "home").string());
    set("XDG_DATA_HOME", (scratch_ / "data").string());
    set("XDG_CONFIG_HOME", (scratch_ / "config").string());
    set("XDG_RUNTIME_DIR", (scratch_ / "run").string());
    set("VOG_REACHABILITY_HOST", "localhost");
    env_.remove("QT_QPA_PLATFORM");
    // Qt keeps some allocations until exit on purpose; the agent's own
    // leaks are checked in the in-process tests.
    set("ASAN_OPTIONS", "detect_leaks=0");
  }

  void TearDown() override {
    for (auto& agent : agents_) {
      if (agent->state() != QProcess::NotRunning) {
        agent->kill();
        agent->waitForFinished(5000);
      }
    }
  }

  void writeSettings() {
    std::ofstream(scratch_ / "data/Vog/config/app_config.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>appConfigVersion</key><integer>4</integer>\n<key>logLevel</key><integer>3</integer>\n"
           "<key>statusItemVisible</key><true/>\n</dict>\n</plist>\n";
  }

  // `keepErrors`: the agent's standard error is kept for the test to read.
  QProcess& startAgent(bool keepErrors = false) {
    agents_.push_back(std::make_unique<QProcess>());
    QProcess& agent = *agents_.back();
    agent.setProcessEnvironment(env_);
    agent.setProcessChannelMode(keepErrors ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
    agent.start(VOG_AGENT_PATH, {});
    EXPECT_TRUE(agent.waitForStarted(10000));
    return agent;
  }

  std::string gdbus(const std::string& args) {
    return test::runCommand("DBUS_SESSION_BUS_ADDRESS=" + test::shellQuoted(session_->busAddress) + " gdbus " + args +
                            " 2>&1");
  }
  std::string windows() {
    return test::runCommand("DISPLAY=" + session_->display + " xwininfo -root -tree 2>&1");
  }
  bool waitFor(const std::function<bool()>& done, int timeoutMs = test::kPeerTimeoutMs) {
    return test::spinUntil(done, timeoutMs);
  }

  test::ScratchDir scratch_;
  std::unique_ptr<test::DesktopSession> session_;
  QProcessEnvironment env_;
  std::vector<std::unique_ptr<QProcess>> agents_;
};

TEST_F(AgentSmokeTest, StatusItemMenuServiceChooserSecondInstanceAndSIGTERM) {
  writeSettings();
  TargetFactory targets((scratch_ / "data/Vog/config/targets").string(), std::nullopt);
  VOG_ASSERT_OK(targets.saveTarget(test::makeTarget("sftp://me@alpha.example/backups", kTargetA)));
  VOG_ASSERT_OK(targets.saveTarget(test::makeTarget("sftp://me@beta.example/backups", kTargetB)));
  QProcess& agent = startAgent();

  // The item registers with the watcher and exports its menu.
  std::string registered;
  ASSERT_TRUE(waitFor([&] {
    registered = gdbus("call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher "
                       "--method org.freedesktop.DBus.Mock.GetCalls");
    return registered.find("RegisterStatusNotifierItem") != std::string::npos;
  })) << registered;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(registered, m, std::regex(R"(<'(:[0-9.]+)'>)"))) << registered;
  std::string item = m[1].str();
  std::string layout;
  ASSERT_TRUE(waitFor([&] {
    layout = gdbus("call --session --dest " + item +
                   " --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 \"['label']\"");
    return layout.find("Quit Vog Agent") != std::string::npos;
  })) << layout;
  // The two first lines follow the scheduler, which may already be at work.
  for (const char* label : {"Back Up Now", "Stop Backup", "Pause...", "Resume",
                            "Validate Backup Data...", "Remove Unreferenced Objects...", "Open Vog"}) {
    EXPECT_NE(layout.find(std::string("'") + label + "'"), std::string::npos) << label << " in " << layout;
  }

  // The service answers under the bus name of this user's instance.
  std::string busName = AgentApp::busName(AgentApp::currentInstanceName());
  std::string status = gdbus("call --session --dest " + busName +
                             " --object-path /org/vog/AgentService --method org.vog.AgentService.agentIsBusy");
  EXPECT_TRUE(status == "(false,)\n" || status == "(true,)\n") << status;

  // Back Up Now with two destinations opens the chooser window.
  gdbus("call --session --dest " + busName +
        " --object-path /org/vog/AgentService --method org.vog.AgentService.backUpNowImmediate");
  EXPECT_TRUE(waitFor([&] { return windows().find("\"Back Up Now\"") != std::string::npos; })) << windows();

  // A second agent of the same user ends at once, says why, and leaves the first alone.
  QProcess& second = startAgent(true);
  ASSERT_TRUE(waitFor([&] { return second.state() == QProcess::NotRunning; }));
  EXPECT_EQ(second.exitCode(), 0);
  const std::string secondErrors = second.readAllStandardError().toStdString();
  EXPECT_NE(secondErrors.find("Agent is already running"), std::string::npos) << secondErrors;
  EXPECT_EQ(agent.state(), QProcess::Running);

  // SIGTERM takes the Quit path: the agent ends and its lock is free again.
  kill(static_cast<pid_t>(agent.processId()), SIGTERM);
  ASSERT_TRUE(waitFor([&] { return agent.state() == QProcess::NotRunning; }));
  EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
  VOG_EXPECT_OK(FlockFile::acquire((scratch_ / "data/Vog/Agent.lck").string()));
}

// Without a display (ssh, a text console, Wayland without XWayland) the
// agent runs on without its status item: the service answers, SIGTERM ends
// it normally, and it leaves no crash report behind.
TEST_F(AgentSmokeTest, WithoutADisplayTheAgentRunsWithoutItsStatusItem) {
  writeSettings();
  int unserved = 90;  // a display number nobody serves here
  while (std::filesystem::exists(fmt::format("/tmp/.X11-unix/X{}", unserved))) ++unserved;
  const std::string deadDisplay = fmt::format(":{}", unserved);
  const struct {
    const char* name;
    const char* display;
    const char* waylandDisplay;
  } cases[] = {
      {"no display at all", nullptr, nullptr},
      {"a display nobody serves", deadDisplay.c_str(), nullptr},
      {"Wayland without XWayland", nullptr, "vog-no-compositor"},
  };
  const QProcessEnvironment withDisplay = env_;
  const std::string busName = AgentApp::busName(AgentApp::currentInstanceName());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = withDisplay;
    env_.remove("DISPLAY");
    env_.remove("WAYLAND_DISPLAY");
    if (c.display) env_.insert("DISPLAY", c.display);
    if (c.waylandDisplay) env_.insert("WAYLAND_DISPLAY", c.waylandDisplay);
    QProcess& agent = startAgent();
    std::string answer;
    ASSERT_TRUE(waitFor([&] {
      answer = gdbus("call --session --dest " + busName +
                     " --object-path /org/vog/AgentService --method org.vog.AgentService.agentIsBusy");
      return answer == "(false,)\n" || answer == "(true,)\n" || agent.state() == QProcess::NotRunning;
    })) << answer;
    ASSERT_EQ(agent.state(), QProcess::Running) << "exit code " << agent.exitCode();
    kill(static_cast<pid_t>(agent.processId()), SIGTERM);
    ASSERT_TRUE(waitFor([&] { return agent.state() == QProcess::NotRunning; }));
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 0);
  }
  const auto reports = scratch_ / "data/Vog/DiagnosticReports";
  EXPECT_TRUE(!std::filesystem::exists(reports) || std::filesystem::is_empty(reports));
  VOG_EXPECT_OK(FlockFile::acquire((scratch_ / "data/Vog/Agent.lck").string()));
}

// An agent at rest, its status item shown, wakes up only for what happens
// around it: nothing polls (its program file is watched, not looked at
// every 2 seconds).
TEST_F(AgentSmokeTest, AtRestTheAgentHardlyWakesUpAtTheLowestPriority) {
  writeSettings();
  // The priority the agent gives itself, not the one the tests keep.
  env_.remove("VOG_TEST_KEEP_PRIORITY");
  QProcess& agent = startAgent();
  // At the lowest priority on a busy machine the start may take long.
  ASSERT_TRUE(waitFor(
      [&] {
        return gdbus("call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher "
                     "--method org.freedesktop.DBus.Mock.GetCalls")
                   .find("RegisterStatusNotifierItem") != std::string::npos;
      },
      120000));
  const pid_t pid = static_cast<pid_t>(agent.processId());
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), 19);
  EXPECT_EQ(errno, 0);
  // Start-up is not rest: at the lowest priority on a busy machine it goes on
  // long after the status item shows. Rest begins with the first 5 seconds
  // of at most one wake-up; an agent that polls never gets there and is
  // measured after 2 minutes anyway.
  long before = wakeUpsOf(pid);
  for (int waited = 0; waited < 120000; waited += 5000) {
    test::spinUntil([] { return false; }, 5000);
    const long now = wakeUpsOf(pid);
    const long quiet = now - before;
    before = now;
    if (quiet <= 1) break;
  }
  test::spinUntil([] { return false; }, 30000);
  const long woke = wakeUpsOf(pid) - before;
  ASSERT_EQ(agent.state(), QProcess::Running) << "exit status " << agent.exitStatus() << " code " << agent.exitCode();
  // The goal is at most 5 a minute; a timer every 2 seconds alone makes 15.
  EXPECT_LE(woke, 6) << woke << " wake-ups in 30 seconds";
  kill(pid, SIGTERM);
  ASSERT_TRUE(waitFor([&] { return agent.state() == QProcess::NotRunning; }, 120000));
}

TEST_F(AgentSmokeTest, WithoutSettingsTheAgentAlertsSaysWhyFailsAndNeverCreatesThem) {
  QProcess& agent = startAgent(true);
  // Why it cannot start is written before the alert shows.
  std::string errors;
  EXPECT_TRUE(waitFor([&] {
    errors += agent.readAllStandardError().toStdString();
    return errors.find("error loading appConfig: ") != std::string::npos;
  })) << errors;
  EXPECT_TRUE(waitFor([&] { return windows().find("VogAgent") != std::string::npos; })) << windows();
  EXPECT_EQ(agent.state(), QProcess::Running);  // the alert waits for the user
  kill(static_cast<pid_t>(agent.processId()), SIGTERM);
  ASSERT_TRUE(waitFor([&] { return agent.state() == QProcess::NotRunning; }));
  EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
  EXPECT_NE(agent.exitCode(), 0);
  EXPECT_FALSE(std::filesystem::exists(scratch_ / "data/Vog/config/app_config.plist"));
}

}  // namespace
}  // namespace vog
