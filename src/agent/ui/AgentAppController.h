// The agent's application controller: brings the process up (single-instance
// lock, settings, log level, priority), builds and wires the long-lived
// objects (status item and menu, icon, reachability monitor, desktop
// notices, the service on the session bus), turns the core's reports into
// the status line, the menu, notices and bus signals, carries out the menu
// actions and the main application's requests, and takes the process down
// (termination signal, confirmation before Quit, bounded wait for the
// helper). Every method runs on the main thread.
#pragma once
#include <QDBusConnection>
#include <QObject>
#include <QTimer>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/ui/AgentCore.h"
#include "agent/ui/AgentMenuModel.h"
#include "agent/ui/AgentServiceProtocol.h"
#include "agent/ui/AmazonReachabilityDelegate.h"
#include "agent/ui/ChooserPrompts.h"
#include "agent/ui/DesktopNotices.h"
#include "agent/ui/SelectBackUpNowTargetControllerDelegate.h"
#include "agent/ui/SelectBudgetTargetControllerDelegate.h"
#include "agent/ui/SelectCleanupTargetControllerDelegate.h"
#include "agent/ui/StatusItemImageSource.h"
#include "destinations/TargetFactoryChangeListener.h"
#include "groundwork/shared/Error.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace vog {

class AgentServiceObject;
class FolderWatcher;
class AmazonReachability;
class StatusItemImageView;
class TargetFactory;
class UpdateCheck;
class UserDefaults;

class AgentAppController : public QObject,
                           public AgentServiceProtocol,
                           public StatusItemImageSource,
                           public AmazonReachabilityDelegate,
                           public TargetFactoryChangeListener,
                           public SelectBackUpNowTargetControllerDelegate,
                           public SelectCleanupTargetControllerDelegate,
                           public SelectBudgetTargetControllerDelegate {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kHelperWaitOnQuit{10000};
  // The process's exit status when start-up could not complete.
  static constexpr int kStartupFailed = 1;
  // The text of the "Failed to launch Vog" alert when no main application is installed.
  static constexpr const char* kMainAppNotInstalledText = "Vog is not installed. Install Vog and try again.";

  struct Options {
    std::string instanceName;          // the service name, "VogAgent-<user>"
    std::string lockPath;              // "<user library>/Agent.lck"
    std::string bundlePath;            // watched (inotify on its folder); empty: no watch
    std::string reachabilityHost;      // looked up by AmazonReachability
    bool takeLock = true;
    bool setNice = true;
    // False without a display: the status item is never added.
    bool statusItemAvailable = true;
    // Ends the application; none: QCoreApplication::exit(0), which ends
    // every running event loop, a modal alert's or chooser's too (quit()
    // could be refused by an open window).
    std::function<void()> terminate;
    // Seconds between update checks; 0 or less: UpdateCheck's fallback.
    double updateCheckIntervalSeconds = 0;
    // Where "lastUpdateCheckTime" and "UpdateFeedURL" live; none: the
    // standard user defaults.
    UserDefaults* defaults = nullptr;
    // Offers the newest unread crash report of a program (name, description);
    // none: CrashReportController::showIfUnread.
    std::function<void(const std::string&, const std::string&)> showCrashReport;
  };

  // Nothing runs until awakeFromNib(). `targets` is the destination registry.
  AgentAppController(Options options, AgentCore& core, TargetFactory& targets, ChooserPrompts& prompts,
                     QDBusConnection sessionBus);
  ~AgentAppController() override;

  // First start-up phase: lock, settings, log level, priority, listeners,
  // status item. False when the process must end (lock held by another
  // agent, or no settings); the reason is logged whatever the log level, and
  // the caller exits with startupExitStatus() without running the loop.
  bool awakeFromNib();
  // 0 when another agent of the user already runs, kStartupFailed for a
  // start-up that failed (no settings, no lock).
  int startupExitStatus() const { return startupExitStatus_; }
  // Second phase: notices, bundle watch, service, resuming interrupted work.
  void applicationDidFinishLaunching();
  // Posts "vogAgentWillTerminate", stops the worker and waits for the helper.
  void applicationWillTerminate();

  // Asks the application to end after the current event (or after a delay).
  void requestTerminate(std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // --- Reports from the core (the worker's notifications and value changes).
  void committerDidStart(const QVariantMap& userInfo);
  void committerDidSucceed(const QVariantMap& userInfo);
  void committerDidSucceedNoFolders(const QVariantMap& userInfo);
  // userInfo: "errorDomain", "errorCode", "errorDescription", "targetUUID".
  void committerDidFail(const QVariantMap& userInfo);
  void bucketCommitterDidSucceed(const QVariantMap& userInfo);
  void bucketCommitterDidFail(const QVariantMap& userInfo);
  // backupWorkerDidSucceed/Fail/Stop and cleanupDidStart/Fail/Succeed.
  void workerStateDidChange();
  void budgetEnforcerDidStart(const QVariantMap& userInfo);
  void find405sDidStart();
  void find405sDidEnd();
  void repoHeadWasModified(const QVariantMap& userInfo);
  void repoHeadWasDeleted(const QVariantMap& userInfo);
  void workerBusyDidChange();
  void workerProgressDidChange();
  void workerTotalDidChange();
  void workerStatusMessageDidChange();
  void workerErrorDidChange();
  void workerPausedDidChange();
  void schedulerStatusMessageDidChange();
  // key: "bcLogLevel", "statusItemVisible" or "pauseOnBattery".
  void settingsValueDidChange(const std::string& key);
  void pauseConfigDidChange();

  // After every job: offer the helper's crash report if it left one.
  void checkForHelperCrashReport();

  // --- Update check. Arms the timer (checking first when one is due);
  // the timer calls it again.
  void resetCheckForUpdateTimer();
  // A check found a newer version: the menu item (once), the icon, the notice.
  void appUpdateDidBecomeAvailable();
  bool appUpdateAvailable() const { return appUpdateAvailable_; }
  const QTimer* updateCheckTimer() const { return updateCheckTimer_.get(); }

  // --- Menu actions.
  void backUpNow();
  void enforceBudgetNow();
  void removeUnreferencedObjectsNow();
  void openBackupApp();
  void showPauseWindow();
  void resumeFromPause();
  void stopBackupAction();
  void quitAgent();

  // --- AgentServiceProtocol.
  void vogAgentConfigDidChange() override;
  void terminateAgent() override;
  bool agentIsBusy() override;
  bool enforcementInProgress() override;
  std::uint64_t agentProgress() override;
  std::uint64_t agentTotal() override;
  std::string agentStatusMessage() override { return agentStatusMessage_; }
  void backUpNowImmediate() override { backUpNow(); }
  void restartBackupIfRunning() override;
  void stopBackup() override;
  bool bucketCommitterErrorOccurredForBucketUUID(const std::string& bucketUUID) override;
  std::optional<std::string> bucketCommitterErrorDomainForBucketUUID(const std::string& bucketUUID) override;
  std::int32_t bucketCommitterErrorCodeForBucketUUID(const std::string& bucketUUID) override;
  std::optional<std::string> bucketCommitterErrorDescriptionForBucketUUID(const std::string& bucketUUID) override;
  Rect menubarIconRect() override;

  // --- StatusItemImageSource.
  bool workerIsBusy() const override;
  bool workerIsPaused() const override;
  bool pauseConfigIsPaused() const override;

  // --- AmazonReachabilityDelegate.
  void amazonReachabilityDidChange(bool reachable) override;
  void setAmazonReachable(bool reachable);

  // --- TargetFactoryChangeListener.
  void targetFactoryTargetWasAdded(const Target& target) override;
  void targetFactoryTargetWasUpdatedFrom(const Target& from, const Target& to) override;
  void targetFactoryTargetWasDeleted(const Target& target) override;

  // --- Chooser delegates.
  void selectBackUpNowTargetControllerRequestsBackupForTarget(const Target& target) override;
  void selectCleanupTargetControllerRequestsCleanupForTarget(const Target& target) override;
  void selectBudgetTargetControllerRequestsEnforcementForTarget(const Target& target) override;

  void addStatusItem();
  void removeStatusItem();
  void resetAgentStatusMessage();
  void resetLastBackupFinishDateDescription();
  // Looks whether the program still exists; ends the agent with a notice
  // when it does not. Run on every change in the program's folder.
  void ensureBundleExists();

  // State, for the menu and tests.
  const std::string& lastBackupFinishDateDescription() const { return lastBackupFinishDateDescription_; }
  bool isAmazonReachable() const { return isAmazonReachable_; }
  bool bucketCommitterErrorsOccurred() const { return bucketCommitterErrorsOccurred_; }
  const std::optional<Error>& committerError() const { return committerError_; }
  bool growledAnError() const { return growledAnError_; }
  bool finding405s() const { return finding405s_; }
  bool isTerminating() const { return terminating_; }
  bool pauseOnBattery() const { return pauseOnBattery_; }
  bool enablePauseMenuItem() const { return enablePauseMenuItem_; }
  const std::string& pauseMenuItemTitle() const { return pauseMenuItemTitle_; }
  bool enableResumeMenuItem() const { return enableResumeMenuItem_; }
  AgentMenuModel::MenuState menuState() const;
  QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
  StatusItemImageView* statusItemImageView() const { return statusItemImageView_.get(); }
  QMenu* menu() const { return menu_.get(); }
  AgentServiceObject* service() const { return service_.get(); }
  DesktopNotices* notices() const { return notices_.get(); }

 private:
  void registerAgentService();
  void watchBundle();
  void resumeInterruptedWork();
  void refreshMenu();
  void post(const std::string& name, const QVariantMap& userInfo);
  void showNotice(const DesktopNotices::Notice& notice);
  // A menu request the worker refused: one while a job runs is no error and
  // is told as a notice ("Vog is busy"); anything else in an alert.
  void tellRefusedRequest(const Error& refusal);
  void noticeClicked(const std::string& clickContext);
  // The click context of a failure's notice: none where the main
  // application, which the click opens, is not installed.
  static std::string failureClickContext();
  void workerErrorsMaybeChanged();
  void makeUpdateCheck();
  void startUpdateChecks();
  std::string endpointDisplayNameForTargetUUID(const std::string& targetUUID) const;

  Options options_;
  AgentCore& core_;
  TargetFactory& targets_;
  ChooserPrompts& prompts_;
  QDBusConnection bus_;

  std::unique_ptr<QMenu> menu_;
  std::map<std::string, QAction*> actionsById_;
  std::vector<std::string> menuIds_;
  std::unique_ptr<QSystemTrayIcon> statusItem_;
  std::unique_ptr<StatusItemImageView> statusItemImageView_;
  std::unique_ptr<AmazonReachability> reachability_;
  std::unique_ptr<DesktopNotices> notices_;
  std::unique_ptr<AgentServiceObject> service_;
  std::unique_ptr<FolderWatcher> bundleWatcher_;
  std::unique_ptr<UpdateCheck> updateCheck_;
  std::unique_ptr<QTimer> updateCheckTimer_;
  bool appUpdateAvailable_ = false;

  std::string agentStatusMessage_ = "Initializing";
  std::optional<Date> lastBackupFinishDate_;
  std::string lastBackupFinishDateDescription_;
  bool isAmazonReachable_ = false;
  std::optional<Error> committerError_;
  bool bucketCommitterErrorsOccurred_ = false;
  std::map<std::string, Error> bucketCommitterErrorsByBucketUUID_;
  // The entries of that map that are backed-up folders with items left out:
  // how many items each.
  std::map<std::string, std::uint64_t> itemsNotBackedUpByBucketUUID_;
  bool finding405s_ = false;
  bool growledAnError_ = false;
  bool pauseOnBattery_ = false;
  bool enablePauseMenuItem_ = true;
  std::string pauseMenuItemTitle_ = "Pause...";
  bool enableResumeMenuItem_ = false;
  bool terminating_ = false;
  bool shutDown_ = false;
  int startupExitStatus_ = 0;
};

}  // namespace vog
