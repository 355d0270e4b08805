// The controller on a private session bus: start-up and the single-instance
// lock, resuming interrupted work, the service as the main application
// calls it (python3-dbus, wrong arguments included), the signals it posts,
// desktop notices and their click, menu actions and quitting, the update
// check (also against a slow feed server) and the crash-report offers.
#include <gtest/gtest.h>

#include <QAction>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>
#include <filesystem>
#include <fstream>

#include "agent/BackupWorker.h"
#include "agent/ui/AgentAppController.h"
#include "agent/ui/AgentServiceObject.h"
#include "agent/ui/StatusItemImageView.h"
#include "agent/ui/AgentUITestSession.h"
#include "agent/ui/AgentUITestSupport.h"
#include "destinations/TargetFactory.h"
#include "engine/BackedUpFolders.h"
#include "engine/InProgress.h"
#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/http/HTTPTimeoutSetting.h"
#include "groundwork/settings/AgentApp.h"
#include "groundwork/settings/UserDefaults.h"
#include "support/AgentHTTPSServer.h"
#include "support/ResultAssertions.h"
#include "support/TestCertificates.h"

namespace vog {
namespace {

using test::FakeAgentCore;
using test::FakePrompts;

constexpr const char* kControllerTargetA = "0B8E2E4C-6F4A-4C1E-9D2A-3F5B7C9D1E2F";
constexpr const char* kControllerTargetB = "1C9F3F5D-7A5B-4D2F-8E3B-4A6C8D0E2F30";
constexpr const char* kControllerComputer = "2DA04A6E-8B6C-4E30-9F4C-5B7D9E1F3A41";
constexpr const char* kFolder = "3EB15B7F-9C7D-4F41-8A5D-6C8E0F2A4B52";
constexpr const char* kInstance = "VogAgent-controllertest";

// Records the signals of the agent's interface seen on a client connection.
class SignalRecorder : public QObject {
  Q_OBJECT
 public:
  struct Seen {
    std::string name;
    QString object;
    QVariantMap userInfo;
  };
  std::vector<Seen> seen;
  bool has(const std::string& name) const {
    for (const auto& s : seen) {
      if (s.name == name) return true;
    }
    return false;
  }
  const Seen* last(const std::string& name) const {
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      if (it->name == name) return &*it;
    }
    return nullptr;
  }
 public slots:
  void message(const QDBusMessage& m) {
    if (m.arguments().size() != 2) return;
    seen.push_back({m.member().toStdString(), m.arguments()[0].toString(),
                    qdbus_cast<QVariantMap>(m.arguments()[1])});
  }
};

class AgentAppControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qtApp();
    std::string why;
    session_ = test::DesktopSession::start(false, why);
    if (!session_) {
      VOG_SKIP_FOR_MISSING_PEER(why);
    }
    // Everything the controller touches on disk stays in the scratch folder.
    setenv("XDG_DATA_HOME", (scratch_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
    bus_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QString::fromStdString(session_->busAddress), "agent-under-test"));
    client_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QString::fromStdString(session_->busAddress), "main-application"));
    ASSERT_TRUE(bus_->isConnected());
    targets_ = std::make_unique<TargetFactory>((scratch_ / "targets").string(), std::nullopt);
    core_.computerUUIDs = {{kControllerTargetA, kControllerComputer}, {kControllerTargetB, kControllerComputer}};
  }
  void TearDown() override {
    controller_.reset();
    if (bus_) QDBusConnection::disconnectFromBus("agent-under-test");
    if (client_) QDBusConnection::disconnectFromBus("main-application");
  }

  // The standard user defaults fix their file at first use and keep
  // writing it in later tests: one folder for the whole program, removed
  // when it ends, not one per test that a later test would bring back.
  static const std::filesystem::path& configHome() {
    static const test::ScratchDir* dir = new test::ScratchDir;
    return dir->path();
  }

  void addTarget(const char* uuid, const std::string& endpoint) {
    ASSERT_TRUE(targets_->saveTarget(test::makeTarget(endpoint, uuid)));
  }

  AgentAppController::Options options() {
    AgentAppController::Options o;
    o.instanceName = kInstance;
    o.lockPath = (scratch_ / "data" / "Vog" / "Agent.lck").string();
    o.reachabilityHost = "localhost";
    o.setNice = false;
    o.terminate = [this] { ++terminations_; };
    return o;
  }

  AgentAppController& startController() {
    controller_ = std::make_unique<AgentAppController>(options(), core_, *targets_, prompts_, *bus_);
    EXPECT_TRUE(controller_->awakeFromNib());
    controller_->applicationDidFinishLaunching();
    EXPECT_TRUE(test::spinUntil([&] { return controller_->isAmazonReachable(); }));
    return *controller_;
  }

  std::string gdbus(const std::string& args) {
    return test::runCommand("DBUS_SESSION_BUS_ADDRESS=" + test::shellQuoted(session_->busAddress) + " gdbus " + args +
                            " 2>&1");
  }

  test::ScratchDir scratch_;
  std::unique_ptr<test::DesktopSession> session_;
  std::unique_ptr<QDBusConnection> bus_;
  std::unique_ptr<QDBusConnection> client_;
  std::unique_ptr<TargetFactory> targets_;
  FakeAgentCore core_;
  FakePrompts prompts_;
  std::unique_ptr<AgentAppController> controller_;
  int terminations_ = 0;
};

TEST_F(AgentAppControllerTest, StartUpTakesTheLockAndResumesTheFirstInterruptedDestination) {
  addTarget(kControllerTargetA, "sftp://me@a.example/backups");
  addTarget(kControllerTargetB, "sftp://me@b.example/backups");
  // Both destinations have in-progress state; only the first in UUID order resumes.
  for (const char* target : {kControllerTargetA, kControllerTargetB}) {
    std::filesystem::create_directories(InProgress::bucketInProgressDir(target, kControllerComputer, kFolder));
  }
  AgentAppController& controller = startController();
  EXPECT_EQ(core_.calls,
            (std::vector<std::string>{"loadSettings", "monitorSettingsForChanges", "applicationDidFinishLaunching",
                                      std::string("backUpTargetNow:") + kControllerTargetA}));
  EXPECT_EQ(controller.lastBackupFinishDateDescription(), "Initial backup not complete");
  EXPECT_EQ(controller.agentStatusMessage(), "Next backup at 10:00");

  // A second agent of the same user stops at the lock, before the settings.
  FakeAgentCore secondCore;
  AgentAppController second(options(), secondCore, *targets_, prompts_, *bus_);
  EXPECT_FALSE(second.awakeFromNib());
  EXPECT_TRUE(secondCore.calls.empty());
  EXPECT_TRUE(prompts_.asked.empty());
}

TEST_F(AgentAppControllerTest, MissingSettingsEndStartUpWithTheAlert) {
  core_.settingsMissing = true;
  AgentAppController controller(options(), core_, *targets_, prompts_, *bus_);
  EXPECT_FALSE(controller.awakeFromNib());
  EXPECT_EQ(prompts_.asked, std::vector<std::string>{
                                "alert:Failed to load application configuration file|Please launch Vog to configure.|Quit"});
}

TEST_F(AgentAppControllerTest, MainApplicationCallsEveryMethodIncludingWrongArguments) {
  addTarget(kControllerTargetA, "sftp://me@a.example/backups");
  std::filesystem::create_directories(
      InProgress::bucketInProgressDir(kControllerTargetA, kControllerComputer, kFolder));
  core_.refuseBackup = true;  // the resume at start-up is refused and ignored
  AgentAppController& controller = startController();
  core_.calls.clear();
  core_.refuseBackup = false;
  core_.worker.busy = true;
  core_.worker.progress = 1234;
  core_.worker.total = 99999;
  controller.bucketCommitterDidFail({{"targetUUID", kControllerTargetA},
                                     {"bucketUUID", kFolder},
                                     {"errorDomain", "RepoErrorDomain"},
                                     {"errorCode", -3},
                                     {"errorDescription", "pack file is damaged"}});

  QProcess client;
  client.start("/usr/bin/python3", {QString::fromStdString((test::sourceDir() / "tests/agent/ui/agent_service_client.py").string()),
                                    QString::fromStdString(session_->busAddress),
                                    QString::fromStdString(AgentApp::busName(kInstance)), kFolder});
  // Its 64 MiB argument alone takes the bus a while on a loaded machine.
  if (!test::spinUntil([&] { return client.state() == QProcess::NotRunning; }, 3 * test::kPeerTimeoutMs)) {
    client.kill();
    client.waitForFinished(5000);
    FAIL() << "the client did not end; it said: " << client.readAllStandardError().toStdString();
  }
  QByteArray out = client.readAllStandardOutput();
  ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
  QJsonObject r = QJsonDocument::fromJson(out).object();
  const QString invalid = QString("error:") + AgentServiceObject::kInvalidArgumentError;
  EXPECT_EQ(r["introspect"].toArray().size(), 4) << out.toStdString();
  EXPECT_EQ(r["agentIsBusy"].toBool(), true);
  EXPECT_EQ(r["enforcementInProgress"].toBool(), false);
  EXPECT_EQ(r["agentProgress"].toInt(), 1234);
  EXPECT_EQ(r["agentTotal"].toInt(), 99999);
  EXPECT_EQ(r["agentStatusMessage"].toString().toStdString(), controller.agentStatusMessage());
  EXPECT_EQ(r["occurred"].toBool(), true);
  EXPECT_EQ(r["domain"].toString(), "RepoErrorDomain");
  EXPECT_EQ(r["code"].toInt(), -3);
  EXPECT_EQ(r["description"].toString(), "pack file is damaged");
  EXPECT_EQ(r["unknownOccurred"].toBool(true), false);
  EXPECT_EQ(r["unknownCode"].toInt(-1), 0);
  QJsonObject rect = r["menubarIconRect"].toObject();
  EXPECT_EQ(rect.keys(), (QStringList{"height", "width", "x", "y"}));  // no status item: four zeros
  EXPECT_EQ(rect["width"].toDouble(-1), 0.0);
  for (const char* key : {"badShape", "badShapeDomain", "overLong"}) EXPECT_EQ(r[key].toString(), invalid) << key;
  EXPECT_EQ(r["afterOverLong"].toBool(false), true);
  for (const char* key : {"wrongType", "missingArgument", "extraArgument", "noSuchMethod"}) {
    EXPECT_EQ(r[key].toString(), "error:org.freedesktop.DBus.Error.UnknownMethod") << key;
  }
  // The in-progress state is dropped before the restart request.
  EXPECT_FALSE(
      std::filesystem::exists(InProgress::inProgressDirForTargetUUID(kControllerTargetA, kControllerComputer)));
  ASSERT_TRUE(test::spinUntil([&] { return terminations_ == 1; }));  // a second after the reply
  test::spinUntil([] { return false; }, 300);  // the queued Back Up Now runs after its reply
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"resetWorker", "stopWorker", "resetWorker",
                                                   std::string("backUpTargetNow:") + kControllerTargetA}));
}

TEST_F(AgentAppControllerTest, ConfigChangeRemovesInProgressStateOnlyUnderTheCache) {
  addTarget(kControllerTargetA, "sftp://me@a.example/backups");
  addTarget(kControllerTargetB, "sftp://me@b.example/backups");
  // B's computer UUID in the settings is malformed: its in-progress path
  // climbs out of the cache folder to a folder of the user's.
  const std::string climbing = "../../Documents";
  core_.computerUUIDs = {{kControllerTargetA, kControllerComputer}, {kControllerTargetB, climbing}};
  const std::string inside = InProgress::bucketInProgressDir(kControllerTargetA, kControllerComputer, kFolder);
  const std::string outside = InProgress::inProgressDirForTargetUUID(kControllerTargetB, climbing);
  ASSERT_EQ(std::filesystem::weakly_canonical(outside),
            std::filesystem::weakly_canonical(scratch_ / "data/Vog/Documents/inprogress"));
  for (const std::string& dir : {inside, outside}) std::filesystem::create_directories(dir);
  std::ofstream(outside + "/keep.txt") << "the user's file";
  AgentAppController& controller = startController();
  core_.calls.clear();
  controller.vogAgentConfigDidChange();
  EXPECT_FALSE(
      std::filesystem::exists(InProgress::inProgressDirForTargetUUID(kControllerTargetA, kControllerComputer)));
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep.txt"));
  EXPECT_EQ(core_.calls, std::vector<std::string>{"resetWorker"});
}

TEST_F(AgentAppControllerTest, PostsSignalsNoticesAndHearsFolderChanges) {
  addTarget(kControllerTargetA, "sftp://me@a.example/backups");
  AgentAppController& controller = startController();
  SignalRecorder recorder;
  ASSERT_TRUE(client_->connect(QString(), "/org/vog/AgentService", "org.vog.AgentService", QString(), &recorder,
                               SLOT(message(QDBusMessage))));
  core_.calls.clear();

  // Progress without a status message carries "progress" only.
  core_.worker.busy = true;
  core_.worker.progress = 42;
  controller.workerBusyDidChange();
  controller.workerProgressDidChange();
  core_.worker.statusMessage = "Backing up";
  controller.workerTotalDidChange();
  controller.committerDidStart({{"targetUUID", kControllerTargetA}, {"computerUUID", kControllerComputer}});
  // A stop (-7) shows no notice but still replaces the job error and is posted.
  QVariantMap aborted{{"errorDomain", "BackupWorkerErrorDomain"},
                      {"errorCode", -7},
                      {"errorDescription", "abort requested"},
                      {"targetUUID", kControllerTargetA}};
  controller.committerDidFail(aborted);
  EXPECT_FALSE(controller.growledAnError());
  ASSERT_TRUE(controller.committerError());
  EXPECT_EQ(controller.committerError()->code(), -7);
  // Two failures in a row: one notice.
  QVariantMap failed{{"errorDomain", "S3ErrorDomain"},
                     {"errorCode", 403},
                     {"errorDescription", "GET https://a.example/backups/C/salt: access denied"},
                     {"targetUUID", kControllerTargetA}};
  controller.committerDidFail(failed);
  controller.committerDidFail(failed);
  EXPECT_TRUE(controller.growledAnError());
  // A relay whose dictionary lacks a value stops at it.
  controller.committerDidFail({{"errorDomain", "X"}, {"errorCode", 1}, {"targetUUID", kControllerTargetA}});
  controller.repoHeadWasModified({{"targetUUID", kControllerTargetA}, {"bucketUUID", kFolder}, {"isRewrite", false}});

  ASSERT_TRUE(test::spinUntil([&] { return recorder.has("repoHeadWasModified"); }));
  const auto* busy = recorder.last("vogAgentBusyDidChange");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->object, kInstance);
  EXPECT_EQ(busy->userInfo.value("busy").toBool(), true);
  const auto* progress = recorder.last("vogAgentProgressDidChange");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->userInfo.keys(), QStringList{"progress"});
  EXPECT_EQ(progress->userInfo.value("progress").toULongLong(), 42u);
  EXPECT_EQ(recorder.last("vogAgentTotalDidChange")->userInfo.value("statusMessage").toString(), "Backing up");
  EXPECT_EQ(recorder.last("committerDidStart")->userInfo.value("computerUUID").toString(), kControllerComputer);
  const auto* lastFail = recorder.last("committerDidFail");
  EXPECT_EQ(lastFail->userInfo.keys(), (QStringList{"errorCode", "errorDomain"}));
  int fails = 0;
  for (const auto& s : recorder.seen) fails += s.name == "committerDidFail";
  EXPECT_EQ(fails, 4);

  // Exactly one failure notice reached the notification server, sticky,
  // with the server's words but not the request (which the main
  // application's error query keeps), and without the click action: a
  // click opens the main application, which is not installed here.
  auto notifyCalls = [&] {
    return gdbus(
        "call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications "
        "--method org.freedesktop.DBus.Mock.GetCalls");
  };
  ASSERT_TRUE(test::spinUntil([&] { return notifyCalls().find("Vog backup error") != std::string::npos; }));
  std::string calls = notifyCalls();
  std::size_t first = calls.find("Vog backup error");
  EXPECT_EQ(calls.find("Vog backup error", first + 1), std::string::npos) << calls;
  EXPECT_NE(calls.find("a.example: "), std::string::npos) << calls;
  EXPECT_NE(calls.find(": access denied'>, <@as []>"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("GET https://"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("['default', 'Show']"), std::string::npos) << calls;

  // The next success shows its notice and re-arms the failure notice.
  controller.committerDidSucceed({{"targetUUID", kControllerTargetA}});
  EXPECT_FALSE(controller.growledAnError());
  EXPECT_TRUE(test::spinUntil([&] {
    return notifyCalls().find("<'Vog backup complete'>, <'Backup to a.example completed successfully'>, <@as []>") !=
           std::string::npos;
  }));

  // With the main application installed, the next failure's notice has the
  // click action, and the click starts it.
  const std::filesystem::path app = scratch_ / "Vog";
  const std::filesystem::path opened = scratch_ / "opened";
  std::ofstream(app) << "#!/bin/sh\ntouch " << test::shellQuoted(opened.string()) << "\n";
  std::filesystem::permissions(app, std::filesystem::perms::owner_all);
  VOG_ASSERT_OK(UserDefaults::standardUserDefaults().setString(app.string(), "MainApplicationPath"));
  controller.committerDidFail(failed);
  ASSERT_TRUE(test::spinUntil([&] { return notifyCalls().find("['default', 'Show']") != std::string::npos; }));
  test::spinUntil([] { return false; }, 200);  // the Notify reply with the notice's id
  gdbus(
      "call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications "
      "--method org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.Notifications ActionInvoked us "
      "\"[<uint32 3>, <'default'>]\"");
  EXPECT_TRUE(test::spinUntil([&] { return std::filesystem::exists(opened); }));
  EXPECT_TRUE(prompts_.asked.empty());
  VOG_ASSERT_OK(UserDefaults::standardUserDefaults().removeObjectForKey("MainApplicationPath"));

  // The main application's folder signals restart the job, but only those
  // that name this agent.
  for (const char* object : {"VogAgent-someoneelse", kInstance}) {
    QDBusMessage signal = QDBusMessage::createSignal("/org/vog/Main", "org.vog.AgentService", "bucketWasAdded");
    signal << QString(object) << QVariantMap{{"bucketUUID", kFolder}};
    client_->send(signal);
  }
  ASSERT_TRUE(test::spinUntil([&] { return !core_.calls.empty(); }));
  test::spinUntil([] { return false; }, 200);
  EXPECT_EQ(core_.calls, std::vector<std::string>{"resetWorker"});

  // A destroyed folder is no longer expected at any destination: the next
  // job must not take its absence for a loss. Other folders stay expected.
  constexpr const char* kOtherFolder = "4FC26C80-AD8E-4052-9B6E-7D9F1A3B5C63";
  BackedUpFolders record(kControllerTargetA, kControllerComputer);
  record.add(kFolder, "Documents");
  record.add(kOtherFolder, "Pictures");
  VOG_ASSERT_OK(record.saveIfChanged());
  auto recorded = [&] {
    VOG_EXPECT_OK(record.load());
    std::vector<std::string> uuids;
    for (const auto& [uuid, name] : record.folders()) uuids.push_back(uuid);
    return uuids;
  };
  core_.calls.clear();
  for (const char* object : {"VogAgent-someoneelse", kInstance}) {
    QDBusMessage signal = QDBusMessage::createSignal("/org/vog/Main", "org.vog.AgentService", "bucketWasDestroyed");
    signal << QString(object) << QVariantMap{{"bucketUUID", kFolder}};
    client_->send(signal);
  }
  ASSERT_TRUE(test::spinUntil([&] { return !core_.calls.empty(); }));
  test::spinUntil([] { return false; }, 200);
  EXPECT_EQ(core_.calls, std::vector<std::string>{"resetWorker"});
  EXPECT_EQ(recorded(), std::vector<std::string>{kOtherFolder});
}

// A folder backed up without some of its items: the success notice says
// how many are missing (whatever the success-notice setting), the status
// line counts them, and the main application's error query answers for the
// folder; the next job's start clears it.
TEST_F(AgentAppControllerTest, ItemsThatCouldNotBeBackedUpAreToldEverywhere) {
  addTarget(kControllerTargetA, "sftp://me@a.example/backups");
  AgentAppController& controller = startController();
  controller.setAmazonReachable(true);
  controller.committerDidStart({{"targetUUID", kControllerTargetA}, {"computerUUID", kControllerComputer}});
  controller.bucketCommitterDidSucceed({{"targetUUID", kControllerTargetA}, {"bucketUUID", kFolder}});
  controller.bucketCommitterDidFail({{"targetUUID", kControllerTargetA},
                                     {"bucketUUID", kFolder},
                                     {"errorDomain", "BackupWorkerErrorDomain"},
                                     {"errorCode", -32},
                                     {"errorDescription", "3 items could not be backed up: /a, /b, /c"},
                                     {"itemCount", 3}});
  controller.committerDidSucceed({{"targetUUID", kControllerTargetA}, {"itemsNotBackedUp", 3}});
  EXPECT_EQ(controller.agentStatusMessage(), "3 items could not be backed up");
  EXPECT_TRUE(controller.bucketCommitterErrorOccurredForBucketUUID(kFolder));
  EXPECT_EQ(controller.bucketCommitterErrorCodeForBucketUUID(kFolder), -32);
  EXPECT_TRUE(test::spinUntil([&] {
    return gdbus("call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications "
                 "--method org.freedesktop.DBus.Mock.GetCalls")
               .find("Backup to a.example completed, but 3 items could not be backed up") != std::string::npos;
  }));

  controller.committerDidStart({{"targetUUID", kControllerTargetA}, {"computerUUID", kControllerComputer}});
  EXPECT_FALSE(controller.bucketCommitterErrorOccurredForBucketUUID(kFolder));
  EXPECT_EQ(controller.agentStatusMessage().find("could not be backed up"), std::string::npos);
}

// A folder backed up whose head had to be repaired: the job's notice says
// it completed, with the warning, whatever the success-notice setting; the
// folder is no failure.
TEST_F(AgentAppControllerTest, AWarningOfABackedUpFolderIsToldBesideTheSuccess) {
  addTarget(kControllerTargetA, "sftp://me@a.example/backups");
  AgentAppController& controller = startController();
  controller.setAmazonReachable(true);
  controller.committerDidStart({{"targetUUID", kControllerTargetA}, {"computerUUID", kControllerComputer}});
  controller.bucketCommitterDidSucceed({{"targetUUID", kControllerTargetA}, {"bucketUUID", kFolder}});
  controller.committerDidSucceed({{"targetUUID", kControllerTargetA},
                                  {"warnings", 1},
                                  {"warningsDescription", "the head of folder Docs (/d) was taken as lost"}});
  EXPECT_FALSE(controller.bucketCommitterErrorOccurredForBucketUUID(kFolder));
  EXPECT_TRUE(test::spinUntil([&] {
    return gdbus(
               "call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications "
               "--method org.freedesktop.DBus.Mock.GetCalls")
               .find("Backup to a.example completed; warning: the head of folder Docs (/d) was taken as lost") !=
           std::string::npos;
  }));
}

TEST_F(AgentAppControllerTest, MenuActionsReachTheCoreAndQuitAsksFirst) {
  addTarget(kControllerTargetA, "sftp://me@a.example/backups");
  AgentAppController& controller = startController();
  QMenu* menu = controller.menu();
  auto action = [&](const char* id) { return menu->findChild<QAction*>(id); };
  ASSERT_TRUE(action("backUpNow"));
  EXPECT_EQ(action("status")->text(), "Next backup at 10:00");
  EXPECT_FALSE(action("resumeFromPause")->isEnabled());

  struct Row {
    const char* id;
    std::vector<std::string> calls;
  };
  const std::vector<Row> rows = {
      {"backUpNow", {std::string("backUpTargetNow:") + kControllerTargetA}},
      {"removeUnreferencedObjectsNow", {std::string("cleanUpTargetNow:") + kControllerTargetA}},
      {"enforceBudgetNow", {std::string("enforceASAP:") + kControllerTargetA}},  // after the confirmation
      {"stopBackup", {"stopWorker"}},
      {"showPauseWindow", {"showPauseWindow"}},
      {"resumeFromPause", {"resumeFromPause"}},
  };
  for (const Row& row : rows) {
    core_.calls.clear();
    action(row.id)->setEnabled(true);
    action(row.id)->trigger();
    test::spinUntil([&] { return !core_.calls.empty(); });
    EXPECT_EQ(core_.calls, row.calls) << row.id;
  }
  // Back Up Now while a job runs (the first backup starts by itself) is no
  // error: a notice says what runs, and no window titled "Error" opens.
  // Other refusals still open the alert.
  core_.refuseBackup = true;
  core_.refusal = Error(std::string(BackupWorker::errorDomain()), BackupWorker::kErrorJobRunning,
                        "A backup to a.example is running");
  prompts_.asked.clear();
  controller.backUpNow();
  EXPECT_EQ(prompts_.asked, std::vector<std::string>{});
  EXPECT_TRUE(test::spinUntil([&] {
    return gdbus(
               "call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications "
               "--method org.freedesktop.DBus.Mock.GetCalls")
               .find("<'Vog is busy'>, <'A backup to a.example is running; try again once it has ended'>") !=
           std::string::npos;
  }));
  core_.refusal = Error("BackupWorkerErrorDomain", -1, "Backups were created with Vog version 5.0.");
  controller.backUpNow();
  EXPECT_EQ(prompts_.asked, std::vector<std::string>{"alert:Error|Backups were created with Vog version 5.0.|OK"});

  // The user's pause switches the Pause and Resume items.
  core_.paused = true;
  core_.resumeDate = Date::fromSeconds(1700000000);
  controller.pauseConfigDidChange();
  EXPECT_EQ(action("showPauseWindow")->text(), "Paused");
  EXPECT_FALSE(action("showPauseWindow")->isEnabled());
  EXPECT_TRUE(action("resumeFromPause")->isEnabled());
  EXPECT_EQ(action("status")->text().toStdString(),
            "Paused until " + AgentMenuModel::shortDateTime(core_.resumeDate));
  // A pause, or its end, whose file was not written is told, not only logged.
  // (The pause window's own failure already says what was not saved.)
  core_.pauseNotSaved = Error("UnixErrorDomain", 13, "failed to open pause.plist: Permission denied");
  prompts_.asked.clear();
  controller.showPauseWindow();
  controller.resumeFromPause();
  EXPECT_EQ(prompts_.asked,
            (std::vector<std::string>{
                "alert:Error|failed to open pause.plist: Permission denied|OK",
                "alert:Error|The end of the pause was not saved: failed to open pause.plist: Permission denied|OK"}));
  core_.pauseNotSaved.reset();
  controller.find405sDidStart();
  EXPECT_EQ(menu->actions().at(2)->text(), AgentMenuModel::kFind405sTitle);
  controller.find405sDidEnd();
  EXPECT_FALSE(action("find405s"));

  // "Don't Quit", Escape and closing the alert change nothing; "Quit" ends the agent.
  for (auto stay : {ChooserPrompts::Answer::DefaultButton, ChooserPrompts::Answer::Dismissed}) {
    prompts_.asked.clear();
    prompts_.confirmAnswer = stay;
    controller.quitAgent();
    EXPECT_FALSE(controller.isTerminating());
    ASSERT_EQ(prompts_.asked.size(), 1u);
    EXPECT_EQ(prompts_.asked[0],
              "confirm:Stop all backups?|Vog Agent is the background process that backs up your files. Quitting it "
              "means all backup activity will stop.|Don't Quit|Quit");
  }
  prompts_.confirmAnswer = ChooserPrompts::Answer::AlternateButton;
  controller.quitAgent();
  EXPECT_TRUE(controller.isTerminating());
  EXPECT_TRUE(test::spinUntil([&] { return terminations_ == 1; }));
  SignalRecorder recorder;
  ASSERT_TRUE(client_->connect(QString(), "/org/vog/AgentService", "org.vog.AgentService", "vogAgentWillTerminate",
                               &recorder, SLOT(message(QDBusMessage))));
  core_.calls.clear();
  controller.applicationWillTerminate();
  EXPECT_EQ(core_.calls, std::vector<std::string>{"shutdown"});
  ASSERT_TRUE(test::spinUntil([&] { return recorder.has("vogAgentWillTerminate"); }));
  EXPECT_EQ(recorder.last("vogAgentWillTerminate")->object, kInstance);
  EXPECT_TRUE(recorder.last("vogAgentWillTerminate")->userInfo.isEmpty());
}

TEST_F(AgentAppControllerTest, StatusItemFollowsTheSettingAndADeletedProgramEndsTheAgent) {
  std::filesystem::path program = scratch_ / "VogAgent";
  std::ofstream(program) << "stand-in";
  auto o = options();
  o.bundlePath = program.string();
  controller_ = std::make_unique<AgentAppController>(o, core_, *targets_, prompts_, *bus_);
  ASSERT_TRUE(controller_->awakeFromNib());
  controller_->applicationDidFinishLaunching();
  AgentAppController& controller = *controller_;
  EXPECT_FALSE(controller.statusItem());
  core_.statusItemVisibleValue = true;
  controller.settingsValueDidChange("statusItemVisible");
  ASSERT_TRUE(controller.statusItem());
  EXPECT_EQ(controller.statusItem()->toolTip(), "Vog Agent");
  EXPECT_EQ(controller.statusItem()->contextMenu(), controller.menu());
  ASSERT_TRUE(controller.statusItemImageView());
  core_.statusItemVisibleValue = false;
  controller.settingsValueDidChange("statusItemVisible");
  EXPECT_FALSE(controller.statusItem());
  EXPECT_FALSE(controller.statusItemImageView());
  EXPECT_EQ(controller.menubarIconRect().width, 0.0f);

  controller.ensureBundleExists();
  EXPECT_FALSE(controller.isTerminating());
  // Another file of the folder changing is looked at and changes nothing;
  // the program's deletion is seen by the watch of its folder.
  std::ofstream(scratch_ / "neighbour") << "changed";
  test::spinUntil([] { return false; }, 1000);
  EXPECT_FALSE(controller.isTerminating());
  std::filesystem::remove(program);
  EXPECT_TRUE(test::spinUntil([&] { return controller.isTerminating(); }));
  ASSERT_TRUE(test::spinUntil([&] {
    return gdbus("call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications "
                 "--method org.freedesktop.DBus.Mock.GetCalls")
               .find("Vog application was deleted") != std::string::npos;
  }));
  std::string calls = gdbus("call --session --dest org.freedesktop.Notifications --object-path "
                            "/org/freedesktop/Notifications --method org.freedesktop.DBus.Mock.GetCalls");
  EXPECT_NE(calls.find("'Vog Agent exited'"), std::string::npos) << calls;
  EXPECT_NE(calls.find("<@as []>"), std::string::npos) << "no click action: " << calls;
  EXPECT_NE(calls.find("<0>])"), std::string::npos) << "sticky: " << calls;
  EXPECT_TRUE(test::spinUntil([&] { return terminations_ == 1; }));
}

TEST_F(AgentAppControllerTest, UpdateChecksAndCrashReportOffers) {
  UserDefaults defaults((scratch_ / "defaults.plist").string());
  ASSERT_TRUE(defaults.setString("https://localhost:1/nothing", "UpdateFeedURL"));  // refused at once
  core_.checksForUpdates = true;
  core_.statusItemVisibleValue = true;
  std::vector<std::string> crashOffers;
  auto o = options();
  o.defaults = &defaults;
  o.updateCheckIntervalSeconds = 3600;
  o.showCrashReport = [&](const std::string& name, const std::string& description) {
    crashOffers.push_back(name + " | " + description);
  };
  controller_ = std::make_unique<AgentAppController>(o, core_, *targets_, prompts_, *bus_);
  ASSERT_TRUE(controller_->awakeFromNib());
  controller_->applicationDidFinishLaunching();
  AgentAppController& controller = *controller_;

  // Start-up: a failed check still arms the timer, an interval later, and
  // the agent's own crash report is looked for.
  ASSERT_TRUE(controller.updateCheckTimer());
  EXPECT_TRUE(controller.updateCheckTimer()->isActive());
  EXPECT_EQ(controller.updateCheckTimer()->interval(), 3600 * 1000);
  EXPECT_TRUE(defaults.hasKey("lastUpdateCheckTime"));
  EXPECT_FALSE(controller.appUpdateAvailable());
  const std::string self = QCoreApplication::applicationName().toStdString();
  EXPECT_EQ(crashOffers, std::vector<std::string>{self + " | " + self});
  auto updateItems = [&] {
    int n = 0;
    for (QAction* a : controller.menu()->actions()) n += a->objectName() == "appUpdateAvailable";
    return n;
  };
  EXPECT_EQ(updateItems(), 0);
  ASSERT_TRUE(controller.statusItemImageView());
  EXPECT_NE(controller.statusItemImageView()->currentImageName(), "SIAttention");

  // Each check that knows of an update posts the notice; the item comes once, first.
  controller.appUpdateDidBecomeAvailable();
  controller.appUpdateDidBecomeAvailable();
  EXPECT_TRUE(controller.appUpdateAvailable());
  EXPECT_EQ(updateItems(), 1);
  EXPECT_EQ(controller.menu()->actions().front()->objectName(), "appUpdateAvailable");
  EXPECT_TRUE(controller.menu()->actions().front()->isEnabled());
  EXPECT_EQ(controller.statusItemImageView()->currentImageName(), "SIAttention");
  auto updateNotices = [&] {
    std::string calls = gdbus("call --session --dest org.freedesktop.Notifications --object-path "
                              "/org/freedesktop/Notifications --method org.freedesktop.DBus.Mock.GetCalls");
    std::size_t n = 0;
    for (auto at = calls.find("'Vog Update Available'"); at != std::string::npos;
         at = calls.find("'Vog Update Available'", at + 1))
      ++n;
    return n;
  };
  EXPECT_TRUE(test::spinUntil([&] { return updateNotices() == 2; })) << updateNotices();
  // The icon keeps the attention image when the status item comes back.
  core_.statusItemVisibleValue = false;
  controller.settingsValueDidChange("statusItemVisible");
  core_.statusItemVisibleValue = true;
  controller.settingsValueDidChange("statusItemVisible");
  ASSERT_TRUE(controller.statusItemImageView());
  EXPECT_EQ(controller.statusItemImageView()->currentImageName(), "SIAttention");

  // Turning the setting off drops the timer; turning it on arms it again.
  core_.checksForUpdates = false;
  controller.settingsValueDidChange("agentChecksForAppUpdates");
  EXPECT_FALSE(controller.updateCheckTimer());
  core_.checksForUpdates = true;
  controller.settingsValueDidChange("agentChecksForAppUpdates");
  ASSERT_TRUE(controller.updateCheckTimer());
  EXPECT_TRUE(controller.updateCheckTimer()->isActive());

  // After a job: the helper program's reports.
  controller.checkForHelperCrashReport();
  EXPECT_EQ(crashOffers.back(), "vogcommitter | vogcommitter (Vog Agent's helper program)");
}

// A feed server that is slow to answer holds no part of the main loop:
// start-up returns at once although two checks are due (the start-up check
// and the overdue one of the timer), both run one after the other in the
// background, and the update they find still reaches the menu.
TEST_F(AgentAppControllerTest, ASlowFeedServerDoesNotHoldTheMainLoop) {
  const auto feeds = scratch_ / "feeds";
  std::filesystem::create_directories(feeds);
  std::ofstream(feeds / "slow4.xml") << R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:up="http://example.test/feed-ns"><channel><item>)"
                                        R"(<enclosure url="https://example.test/v.tgz" up:version="99.0"/>)"
                                        "</item></channel></rss>";
  std::filesystem::create_directories(scratch_ / "certs");
  const auto certs = test::TestCertificates::makeIn(scratch_ / "certs");
  auto server = test::AgentHTTPSServer::start(certs, feeds);
  ASSERT_TRUE(server) << server.error().description();
  HTTPConnectionFactory::theFactory().setCAFile(certs.caFile.string());
  HTTPTimeoutSetting::setOverrideForTesting(30);
  UserDefaults defaults((scratch_ / "defaults.plist").string());
  ASSERT_TRUE(defaults.setString((*server)->url("/files/slow4.xml?delay=3&"), "UpdateFeedURL"));
  ASSERT_TRUE(defaults.setDouble(0, "lastUpdateCheckTime"));  // long overdue
  core_.checksForUpdates = true;
  auto o = options();
  o.defaults = &defaults;
  o.updateCheckIntervalSeconds = 3600;
  o.showCrashReport = [](const std::string&, const std::string&) {};
  controller_ = std::make_unique<AgentAppController>(o, core_, *targets_, prompts_, *bus_);
  ASSERT_TRUE(controller_->awakeFromNib());

  const auto start = std::chrono::steady_clock::now();
  controller_->applicationDidFinishLaunching();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(1500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE(controller_->appUpdateAvailable());
  ASSERT_TRUE(controller_->updateCheckTimer());
  EXPECT_TRUE(controller_->updateCheckTimer()->isActive());

  EXPECT_TRUE(test::spinUntil([&] { return controller_->appUpdateAvailable(); }));
  EXPECT_EQ((*server)->fetches(2), 2u);
  HTTPConnectionFactory::theFactory().setCAFile(std::nullopt);
  HTTPTimeoutSetting::setOverrideForTesting(std::nullopt);
}

}  // namespace
}  // namespace vog

#include "AgentAppControllerTest.moc"
