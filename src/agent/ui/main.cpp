// VogAgent: the per-user backup agent with its status item. Started at
// login (see the autostart file), ended through its menu, the main
// application, or SIGTERM.
#include <signal.h>
#include <syslog.h>

#include <cstdio>

#include <QApplication>
#include <QDBusConnection>
#include <QTimer>

#include "agent/AppConfig.h"
#include "agent/PauseConfig.h"
#include "agent/ui/AgentAppController.h"
#include "agent/ui/AmazonReachability.h"
#include "agent/ui/DesktopAgentCore.h"
#include "agent/ui/DisplayPlatform.h"
#include "agent/ui/HeadlessPrompts.h"
#include "agent/ui/TerminationSignals.h"
#include "agent/ui/WidgetPrompts.h"
#include "destinations/TargetFactory.h"
#include "groundwork/settings/AgentApp.h"
#include "groundwork/settings/BuildSettings.h"
#include "groundwork/shared/CrashHandler.h"
#include "groundwork/shared/ExePath.h"
#include "groundwork/shared/UserLibrary.h"

int main(int argc, char** argv) {
  vog::CrashHandler::install("VogAgent", vog::BuildSettings::version());
  signal(SIGPIPE, SIG_IGN);
  // Without a usable display (ssh, a text console, Wayland without
  // XWayland) Qt takes the offscreen platform instead of aborting.
  vog::DisplayPlatform::addOffscreenFallback();
  QApplication app(argc, argv);
  const bool headless = vog::DisplayPlatform::isHeadless();
  if (headless) {
    const char* line = "no display; running without the status item";
    std::fprintf(stderr, "VogAgent: %s\n", line);
    syslog(LOG_NOTICE, "%s", line);
  }
  QApplication::setApplicationName("VogAgent");
  QApplication::setApplicationVersion(VOG_VERSION);
  QApplication::setQuitOnLastWindowClosed(false);

  vog::AgentAppController::Options options;
  options.instanceName = vog::AgentApp::currentInstanceName();
  options.lockPath = vog::UserLibrary::vogUserLibraryPath() + "/Agent.lck";
  if (auto exe = vog::ExePath::exePath()) options.bundlePath = *exe;
  options.reachabilityHost = vog::AmazonReachability::defaultHostName();

  vog::AppConfig appConfig;
  vog::TargetFactory& targets = vog::TargetFactory::sharedTargetFactory();
  vog::DesktopAgentCore core(appConfig, vog::PauseConfig::sharedPauseConfig(), targets);
  targets.setDispatcher(&core);
  if (headless) {
    options.statusItemAvailable = false;
    // A crash report waits for a session that can show it.
    options.showCrashReport = [](const std::string&, const std::string&) {};
  }
  vog::WidgetPrompts widgetPrompts;
  vog::HeadlessPrompts headlessPrompts;
  vog::ChooserPrompts& prompts = headless ? static_cast<vog::ChooserPrompts&>(headlessPrompts) : widgetPrompts;
  vog::AgentAppController controller(options, core, targets, prompts, QDBusConnection::sessionBus());
  core.setController(&controller);

  // A termination signal takes the same way out as Quit.
  vog::TerminationSignals terminationSignals([&controller](int) { controller.requestTerminate(); });
  if (!controller.awakeFromNib()) {
    targets.setDispatcher(nullptr);
    return controller.startupExitStatus();
  }
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [&controller] { controller.applicationWillTerminate(); });
  QTimer::singleShot(0, &app, [&controller] { controller.applicationDidFinishLaunching(); });
  int status = QApplication::exec();
  targets.setDispatcher(nullptr);
  return status;
}
