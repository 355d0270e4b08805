// The worker running real jobs through the real helper program against
// moto_server, with the destination's secrets in the session's Secret
// Service (scripts/run-with-peers): back up now and validate, a job held by
// the Wi-Fi and battery rules (mocked NetworkManager and UPower) until they
// allow it, a stop in the middle (the job ends as stopped, not failed), a
// helper that dies (reported, and the next run succeeds), quitting while the
// helper does not answer (it is ended within the bound), two due
// destinations run one after the other by the scheduler, a folder gone
// from the destination, named with its reason in the job's error, a set
// deleted elsewhere and set up again, stored whole, and a file read again
// by every backup, named with why.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "agent/BackupScheduler.h"
#include "agent/Lasts.h"
#include "agent/WirelessNetwork.h"
#include "agent/WorkerTestSupport.h"
#include "destinations/TargetConnection.h"
#include "destinations/TargetFactory.h"
#include "repository/Bucket.h"
#include "groundwork/s3/S3Service.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/UserLibrary.h"
#include "support/HelperPid.h"
#include "support/Provisioner.h"
#include "support/ResultAssertions.h"
#include "support/TestData.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "worker jobs password";
constexpr const char* kComputer = "0C1EA000-5656-3434-1212-787878787878";

using test::helperPid;

class BackupWorkerJobsTest : public ::testing::Test {
 protected:
  // A moto_server of this suite's own, stopped (and reaped) after it, so
  // that the other helper tests of the program find no child of ours left.
  static void SetUpTestSuite() {
    motoDir_ = new test::ScratchDir();
    test::PeerOptions options;
    options.argv = {"python3", (test::supportDir() / "moto_s3_server.py").string(), "-H", "127.0.0.1", "-p", "{port}"};
    options.workingDirectory = motoDir_->path();
    options.stderrFile = motoDir_->path() / "stderr.txt";
    if (auto started = test::PeerProcess::startOnFreePort(options)) suiteMoto_ = started->release();
  }
  static void TearDownTestSuite() {
    delete suiteMoto_;
    suiteMoto_ = nullptr;
    delete motoDir_;
    motoDir_ = nullptr;
  }

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    if (std::getenv("VOG_SECRET_SERVICE") == nullptr) {
      VOG_SKIP_FOR_MISSING_PEER("needs the Secret Service of scripts/run-with-peers");
    }
    moto_ = suiteMoto_;
    if (moto_ == nullptr) VOG_SKIP_FOR_MISSING_PEER("moto_server did not start");
    savedLevel_ = currentLogLevel();
    setLogLevel(LOG_LEVEL_ERROR);
    // The helper inherits it: validation waits a moment, not 70 seconds,
    // for the destination's listings to settle.
    ::setenv("VOG_TEST_ENFORCE_PAUSE_MS", "100", 1);
    s_ = std::make_unique<test::WorkerSetting>();
    s_->config.setBcLogLevel(LOG_LEVEL_ERROR);
    fs::create_directories(source_.path() / "docs");
    std::ofstream(source_.path() / "a.txt") << "first file\n";
    std::ofstream(source_.path() / "docs" / "b.txt") << std::string(70000, 'b');
    factory_ = std::make_unique<TargetFactory>((s_->library.path() / "targets").string(), std::nullopt);
  }
  void TearDown() override {
    worker_.reset();
    ::unsetenv("VOG_TEST_ENFORCE_PAUSE_MS");
    if (savedLevel_ >= 0) setLogLevel(static_cast<std::uint32_t>(savedLevel_));
    EXPECT_EQ(helperPid(), -1) << "a helper was left behind";
  }

  // A destination at moto with its secrets, salt and one folder.
  // The folder backed up is the source folder, or another one given.
  Target provision(const std::string& uuid, const std::string& s3Bucket, const fs::path& folder = {}) {
    Target target = test::makeTarget(fmt::format("http://AKID@127.0.0.1:{}/{}", moto_->port(), s3Bucket), uuid);
    // Daily, twelve hours from now: due at once while never backed up, and
    // then not again while the test runs, whatever the time of day.
    const time_t now = ::time(nullptr);
    tm parts{};
    ::localtime_r(&now, &parts);
    const auto hour = static_cast<std::uint32_t>((parts.tm_hour + 12) % 24);
    target = Target(uuid, target.endpoint(), TargetSchedule(TargetSchedule::kDaily, 0, 0, hour, 24, false, 0, 0),
                    false);
    test::Provisioner p(target, kComputer);
    VOG_EXPECT_OK(p.storeTargetSecret("secret"));
    auto s3 = target.s3();
    VOG_EXPECT_OK(s3);
    if (s3) (void)(*s3)->createS3Bucket(s3Bucket, std::nullopt, nullptr);
    VOG_EXPECT_OK(p.storeEncryptionPassword(kPassword));
    VOG_EXPECT_OK(p.ensureSalt());
    test::Provisioner::FolderSpec spec;
    spec.localPath = (folder.empty() ? source_.path() : folder).string();
    VOG_EXPECT_OK(p.createFolder(spec, kPassword));
    s_->config.setComputerUUID(kComputer, uuid);
    VOG_EXPECT_OK(factory_->saveTarget(target));
    // Validated just now, so the scheduler does not add a validation run
    // unless a test asks for one.
    Lasts((s_->library.path() / "lastsV2.dat").string()).setLastEnforceDate(Date::now(), uuid);
    return target;
  }

  void makeWorker(std::chrono::milliseconds pauseAfterJob = std::chrono::milliseconds(50),
                  const std::string& helper = VOG_COMMITTER_PATH) {
    worker_ = s_->makeWorker(helper, pauseAfterJob);
    scheduler_ = std::make_unique<BackupScheduler>(*factory_, *worker_, (s_->library.path() / "lastsV2.dat").string());
    worker_->setBackupScheduler(scheduler_.get());
  }

  // One job of the test peer in place of the helper, its commit acting as
  // `behaviour`, with e-mail reports on; true once the job ended.
  bool runTestPeerJob(const Target& target, const char* behaviour) {
    ::setenv("VOG_TEST_PEER_COMMIT", behaviour, 1);
    s_->config.setEmailEnabled(true);
    makeWorker(std::chrono::milliseconds(50), VOG_COMMITTER_TEST_PEER);
    auto started = worker_->startWorkOnTarget(target, false);
    const bool ended = started.has_value() && waitForEnd(std::chrono::seconds(60));
    ::unsetenv("VOG_TEST_PEER_COMMIT");
    EXPECT_TRUE(started.has_value()) << started.error().description();
    return ended;
  }

  // Removes the configuration of the destination's only folder, as another
  // computer or a lying listing would: the backup set stays, the folder is
  // gone from it.
  void removeOnlyFolderConfiguration(const Target& target, std::string_view endpointFolder) {
    auto listed = Bucket::bucketsWithTarget(target, kComputer, false, nullptr);
    VOG_ASSERT_OK(listed);
    ASSERT_EQ(listed->buckets.size(), 1u);
    auto s3 = target.s3();
    VOG_ASSERT_OK(s3);
    ASSERT_TRUE((*s3)
                    ->deletePath(fmt::format("/{}/{}/buckets/{}", endpointFolder, kComputer,
                                             listed->buckets.front().bucketUUID().value_or("")),
                                 nullptr)
                    .has_value());
  }

  static bool isEnd(const std::string& name) {
    return name == "backupWorkerDidSucceed" || name == "backupWorkerDidFail" || name == "backupWorkerDidStop";
  }

  // How the last job ended. Not simply the last notice: a head moved by an
  // earlier job is told three seconds after the move, which may be after a
  // quick later job has ended.
  std::string lastEnd() const {
    std::string last;
    for (const auto& name : s_->delegate.names()) {
      if (isEnd(name)) last = name;
    }
    return last;
  }

  bool waitForEnd(std::chrono::seconds limit = std::chrono::seconds(300)) {
    const std::size_t before = ended_;
    const bool ok = test::runLoopUntil(
        [&] {
          std::size_t n = 0;
          for (const auto& name : s_->delegate.names()) {
            if (isEnd(name)) ++n;
          }
          if (n > before) {
            ended_ = n;
            return true;
          }
          return false;
        },
        limit);
    return ok;
  }

  // The last job's success notice.
  std::optional<AgentNotification> succeededNotice() const {
    std::optional<AgentNotification> last;
    for (const auto& n : s_->delegate.notices) {
      if (n.name() == "committerDidSucceed") last = n;
    }
    return last;
  }

  static inline test::ScratchDir* motoDir_ = nullptr;
  static inline test::PeerProcess* suiteMoto_ = nullptr;
  test::PeerProcess* moto_ = nullptr;
  std::int32_t savedLevel_ = -1;
  test::ScratchDir source_;
  std::unique_ptr<test::WorkerSetting> s_;
  std::unique_ptr<TargetFactory> factory_;
  std::unique_ptr<BackupWorker> worker_;
  std::unique_ptr<BackupScheduler> scheduler_;
  std::size_t ended_ = 0;
};

TEST_F(BackupWorkerJobsTest, BackUpNowFollowedByValidationRecordsEveryDate) {
  const Target target = provision("4D000000-0000-4000-8000-000000000004", "workerjobs-now");
  s_->config.setEmailEnabled(true);
  makeWorker();
  const Date started = Date::now();
  VOG_ASSERT_OK(worker_->startWorkOnTarget(target, true));
  ASSERT_TRUE(waitForEnd());
  // The head change comes 3 seconds after the engine reported it.
  EXPECT_TRUE(test::runLoopUntil([&] { return s_->delegate.saw("repoHeadWasModified"); }, std::chrono::seconds(5)));
  std::vector<std::string> names = s_->delegate.names();
  std::erase(names, "repoHeadWasModified");
  EXPECT_EQ(names, (std::vector<std::string>{"committerDidStart", "bucketCommitterDidSucceed", "committerDidSucceed",
                                             "budgetEnforcerDidStart", "backupWorkerDidSucceed"}));
  EXPECT_EQ(s_->delegate.notices[0].string("computerUUID"), kComputer);
  EXPECT_EQ(s_->delegate.reports, std::vector<std::string>{"1 folders, no error"});
  EXPECT_EQ(s_->delegate.crashReportChecks, 1);  // the helper's crash report, once per job
  EXPECT_FALSE(worker_->busy());
  EXPECT_FALSE(worker_->workErrorOccurred());
  EXPECT_EQ(worker_->progress(), 0u);

  Lasts lasts((s_->library.path() / "lastsV2.dat").string());
  EXPECT_GE(lasts.lastBackupStartDateForTargetUUID(target.targetUUID()), started.addingSeconds(-1));
  EXPECT_GE(lasts.lastBackupFinishDateForTargetUUID(target.targetUUID()),
            lasts.lastBackupStartDateForTargetUUID(target.targetUUID()));
  EXPECT_GE(lasts.lastEnforceDateForTargetUUID(target.targetUUID()),
            lasts.lastBackupFinishDateForTargetUUID(target.targetUUID()));
  // The scheduler planned the next hourly backup.
  EXPECT_TRUE(scheduler_->statusMessage().starts_with("Next backup: ")) << scheduler_->statusMessage();
}

TEST_F(BackupWorkerJobsTest, AJobWaitsWhileTheWifiAndBatteryRulesHoldItAndThenCompletes) {
  auto nm = test::DBusMock::start("networkmanager", "org.freedesktop.NetworkManager");
  auto upower = test::DBusMock::start("upower", "org.freedesktop.UPower", R"({"OnBattery": true})");
  if (!nm || !upower) VOG_SKIP_FOR_MISSING_PEER("python3-dbusmock or dbus-daemon missing");
  ASSERT_TRUE(test::joinWifi("Cafe"));
  const Target target = provision("5E000000-0000-4000-8000-000000000005", "workerjobs-pause");
  s_->config.setUseSpecificWirelessNetworks(true);
  VOG_ASSERT_OK(WirelessNetwork::setSelectedWirelessNetworks({"Home"}));
  makeWorker();
  VOG_ASSERT_OK(worker_->startWorkOnTarget(target, false));

  const std::string wifiReason = "Paused because this wifi network is not enabled for backups";
  ASSERT_TRUE(test::runLoopUntil([&] { return worker_->paused() && worker_->pauseReason() == wifiReason; },
                                 std::chrono::seconds(60)));
  EXPECT_TRUE(test::runLoopUntil([&] { return worker_->statusMessage() == wifiReason; }, std::chrono::seconds(60)));

  // The network is allowed now, but the computer runs on battery.
  s_->config.setPauseOnBattery(true);
  VOG_ASSERT_OK(WirelessNetwork::setSelectedWirelessNetworks({"Home", "Cafe"}));
  ASSERT_TRUE(test::runLoopUntil([&] { return worker_->pauseReason() == "Paused while on battery power"; },
                                 std::chrono::seconds(60)));
  EXPECT_FALSE(s_->delegate.saw("committerDidSucceed"));

  s_->config.setPauseOnBattery(false);
  ASSERT_TRUE(waitForEnd());
  EXPECT_TRUE(s_->delegate.saw("backupWorkerDidSucceed")) << fmt::format("{}", fmt::join(s_->delegate.names(), ","));
  EXPECT_FALSE(worker_->paused());
}

TEST_F(BackupWorkerJobsTest, AStopInTheMiddleEndsTheHelperAndCountsAsStoppedNotFailed) {
  const Target target = provision("6F000000-0000-4000-8000-000000000006", "workerjobs-stop");
  s_->config.setEmailEnabled(true);
  makeWorker();
  bool stopped = false;
  s_->delegate.onValue = [&](std::string_view key) {
    if (key != "statusMessage" || stopped) return;
    const std::string status = worker_->statusMessage();
    if (status.empty() || status.starts_with("Starting backup to")) return;  // the worker's own
    // The engine is running in the helper: ask for the stop now.
    EXPECT_GT(helperPid(), 0);
    worker_->stop();
    stopped = true;
  };
  VOG_ASSERT_OK(worker_->startWorkOnTarget(target, true));
  ASSERT_TRUE(waitForEnd());
  ASSERT_TRUE(stopped);
  const auto names = s_->delegate.names();
  EXPECT_EQ(names.back(), "backupWorkerDidStop");
  EXPECT_FALSE(s_->delegate.saw("backupWorkerDidFail"));
  EXPECT_FALSE(s_->delegate.saw("budgetEnforcerDidStart"));  // no validation after a stop
  const AgentNotification* failed = s_->delegate.last("committerDidFail");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->integer("errorCode"), -7);
  EXPECT_TRUE(s_->delegate.reports.empty());  // no e-mail after a stop
  EXPECT_EQ(s_->delegate.crashReportChecks, 1);  // but the crash-report check still runs
  EXPECT_FALSE(worker_->workErrorOccurred());
  EXPECT_FALSE(worker_->busy());
  EXPECT_EQ(helperPid(), -1);
}

// A helper that reports items it could not back up: the job still
// succeeds, but its success notice carries the count and the folder's entry
// reaches the e-mail report.
TEST_F(BackupWorkerJobsTest, ASuccessWithItemsLeftOutCarriesTheirCount) {
  const Target target = provision("4D000000-0000-4000-8000-00000000000A", "workerjobs-items");
  ASSERT_TRUE(runTestPeerJob(target, "items-not-backed-up"));
  EXPECT_EQ(s_->delegate.names(), (std::vector<std::string>{"committerDidStart", "bucketCommitterDidSucceed",
                                                            "bucketCommitterDidFail", "committerDidSucceed",
                                                            "backupWorkerDidSucceed"}));
  const auto succeeded = succeededNotice();
  ASSERT_TRUE(succeeded.has_value());
  EXPECT_EQ(succeeded->integer("itemsNotBackedUp"), 2);
  EXPECT_EQ(worker_->errorMessagesByBucketUUID().size(), 1u);
  EXPECT_FALSE(worker_->workErrorOccurred());
}

// A helper that repaired a folder's head: the folder and the job succeed,
// and the success notice and the e-mail report's row of the folder name the
// repair as a warning.
TEST_F(BackupWorkerJobsTest, ASuccessWithAFolderWarningTellsItBesideTheSuccess) {
  const Target target = provision("4D000000-0000-4000-8000-00000000000C", "workerjobs-warning");
  ASSERT_TRUE(runTestPeerJob(target, "head-repaired"));
  EXPECT_EQ(s_->delegate.names(), (std::vector<std::string>{"committerDidStart", "bucketCommitterDidSucceed",
                                                            "committerDidSucceed", "backupWorkerDidSucceed"}));
  const auto succeeded = succeededNotice();
  ASSERT_TRUE(succeeded.has_value());
  EXPECT_EQ(succeeded->integer("warnings"), 1);
  EXPECT_EQ(succeeded->string("warningsDescription"), "the head of folder Docs (/docs) was taken as lost");
  const auto messages = worker_->errorMessagesByBucketUUID();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.begin()->second, "Backed up, with a warning: the head of folder Docs (/docs) was taken as lost");
  EXPECT_FALSE(worker_->workErrorOccurred());
}

// A file that another program keeps open for writing is read again by
// every backup: the job's success names it and says why, in the log and in
// its notice (the reason crosses the helper's pipe).
TEST_F(BackupWorkerJobsTest, ASuccessNamesTheFilesItReadsAgainAndWhy) {
  const Target target = provision("4D000000-0000-4000-8000-00000000000B", "workerjobs-reread");
  const fs::path db = source_.path() / "0-data.db";
  std::ofstream(db) << std::string(50000, 'd');
  const int writer = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  makeWorker();
  VOG_ASSERT_OK(worker_->startWorkOnTarget(target, false));
  ASSERT_TRUE(waitForEnd());
  ASSERT_TRUE(succeededNotice().has_value());
  EXPECT_FALSE(succeededNotice()->has("filesReadAgain")) << "the first backup reads every file once";

  const std::size_t before = s_->delegate.notices.size();
  VOG_ASSERT_OK(worker_->startWorkOnTarget(target, false));
  ASSERT_TRUE(waitForEnd());
  ::close(writer);
  const auto succeeded = succeededNotice();
  ASSERT_GT(s_->delegate.notices.size(), before);
  ASSERT_TRUE(succeeded.has_value());
  EXPECT_GE(succeeded->integer("filesReadAgain").value_or(0), 1);
  const std::string description = succeeded->string("filesReadAgainDescription").value_or("");
  EXPECT_TRUE(description.find(db.string() + " (open for writing or mapped by another program)") != std::string::npos)
      << description;
  EXPECT_FALSE(worker_->workErrorOccurred());
}

// On tmpfs every backup reads every file, as unchanged files read again. A
// file changed through a mapping whose pages were mapped writable at once
// moves no time: the backup finds its data new, and the success counts it
// as changed, not among the files read again (what the helper found crosses
// its pipe after the estimate's list).
TEST_F(BackupWorkerJobsTest, ASuccessCountsAFileReadAgainWhoseDataHadChangedAsChanged) {
  VOG_SKIP_WITHOUT_A_TMPFS_FOLDER();
  test::ScratchDir shm(test::tmpfsFolder());
  const fs::path db = shm.path() / "data.db";
  const std::size_t size = 64 * 1024;
  std::ofstream(db) << std::string(size, 'd');
  std::ofstream(shm.path() / "other.txt") << "other";
  const Target target = provision("4D000000-0000-4000-8000-00000000000C", "workerjobs-changed", shm.path());
  makeWorker();
  VOG_ASSERT_OK(worker_->startWorkOnTarget(target, false));
  ASSERT_TRUE(waitForEnd());
  ASSERT_TRUE(succeededNotice().has_value());

  ASSERT_NO_FATAL_FAILURE(test::overwriteThroughWritableMapping(db, 'e'));

  const std::size_t noticesBefore = s_->delegate.notices.size();
  VOG_ASSERT_OK(worker_->startWorkOnTarget(target, false));
  ASSERT_TRUE(waitForEnd());
  ASSERT_GT(s_->delegate.notices.size(), noticesBefore);
  const auto succeeded = succeededNotice();
  ASSERT_TRUE(succeeded.has_value());
  const std::string description = succeeded->string("filesReadAgainDescription").value_or("");
  EXPECT_EQ(succeeded->integer("filesReadAgain").value_or(0), 1) << description;
  EXPECT_NE(description.find((shm.path() / "other.txt").string()), std::string::npos) << description;
  EXPECT_EQ(description.find(db.string()), std::string::npos) << description;
  EXPECT_FALSE(worker_->workErrorOccurred());
}

// Quitting while the helper does not answer (stopped with SIGSTOP during
// validation): after the bounded wait the worker ends the helper and skips
// its pause after the job. The validation counts as stopped (the backup
// itself succeeded), never as a crash of the helper.
TEST_F(BackupWorkerJobsTest, QuitWithAStoppedHelperEndsItWithinTheBound) {
  const Target target = provision("1E000000-0000-4000-8000-00000000000E", "workerjobs-quit");
  makeWorker(std::chrono::seconds(30));
  pid_t stoppedHelper = -1;
  s_->delegate.onValue = [&](std::string_view key) {
    if (key != "statusMessage" || stoppedHelper > 0) return;
    if (!worker_->statusMessage().starts_with("Validating backup data of")) return;
    stoppedHelper = helperPid();
    if (stoppedHelper > 0) ::kill(stoppedHelper, SIGSTOP);
  };
  VOG_ASSERT_OK(worker_->startWorkOnTarget(target, true));
  ASSERT_TRUE(test::runLoopUntil([&] { return stoppedHelper != -1; }, std::chrono::seconds(120)));
  ASSERT_GT(stoppedHelper, 0);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(worker_->quit(std::chrono::seconds(1)));
  const auto took = std::chrono::steady_clock::now() - start;
  // One second's wait, then SIGTERM (with SIGCONT) ends it at once; never
  // the 30 seconds' pause after the job.
  EXPECT_LT(took, std::chrono::seconds(4)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_EQ(helperPid(), -1);
  EXPECT_NE(::kill(stoppedHelper, 0), 0) << "the stopped helper still exists";
  // The head's notice is posted 3 seconds after the head moved: on a slow
  // machine it comes after the worker's own.
  std::vector<std::string> names = s_->delegate.names();
  std::erase(names, "repoHeadWasModified");
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "backupWorkerDidSucceed");
  for (const auto& n : s_->delegate.notices) {
    if (n.name() == "committerDidFail") ADD_FAILURE() << n.string("errorDescription").value_or("");
  }
}

TEST_F(BackupWorkerJobsTest, AHelperThatDiesIsReportedAndTheNextRunSucceeds) {
  const Target target = provision("7A000000-0000-4000-8000-000000000007", "workerjobs-crash");
  makeWorker();
  bool killed = false;
  s_->delegate.onValue = [&](std::string_view key) {
    if (key != "statusMessage" || killed) return;
    const std::string status = worker_->statusMessage();
    if (status.empty() || status.starts_with("Starting backup to")) return;
    const pid_t pid = helperPid();
    killed = pid > 0 && ::kill(pid, SIGKILL) == 0;
  };
  VOG_ASSERT_OK(worker_->startWorkOnTarget(target, false));
  ASSERT_TRUE(waitForEnd());
  ASSERT_TRUE(killed);
  EXPECT_EQ(lastEnd(), "backupWorkerDidFail");
  ASSERT_TRUE(worker_->workErrorOccurred());
  EXPECT_TRUE(worker_->workError()->isErrorWithDomain("VogCommitterExecutorErrorDomain", -15))
      << worker_->workError()->description();

  // The next run of the same destination succeeds.
  s_->delegate.onValue = nullptr;
  VOG_ASSERT_OK(worker_->startWorkOnTarget(target, false));
  ASSERT_TRUE(waitForEnd());
  EXPECT_EQ(lastEnd(), "backupWorkerDidSucceed");
  EXPECT_FALSE(worker_->workErrorOccurred());
}

// A folder that dropped out of the destination's list fails the job: the
// job's error, which the status line and the notice show, names the folder
// (known only from this computer's record) and the reason, and points to no
// main application, which is not installed here.
TEST_F(BackupWorkerJobsTest, AFailedFolderIsNamedWithItsReason) {
  const Target target = provision("5E000000-0000-4000-8000-00000000000E", "workerjobs-gone");
  makeWorker();
  VOG_ASSERT_OK(worker_->startWorkOnTarget(target, false));
  ASSERT_TRUE(waitForEnd());
  ASSERT_EQ(lastEnd(), "backupWorkerDidSucceed");
  removeOnlyFolderConfiguration(target, "workerjobs-gone");

  VOG_ASSERT_OK(worker_->startWorkOnTarget(target, false));
  ASSERT_TRUE(waitForEnd());
  EXPECT_EQ(lastEnd(), "backupWorkerDidFail");
  // The status line shows the first line: the folder once, and why.
  const std::string name = source_.path().filename().string();
  const std::string expected = fmt::format(
      "Folder {0} is no longer at the destination\nIt was backed up from {1} and will not be backed up unless it is "
      "added again",
      name, source_.path().string());
  ASSERT_TRUE(worker_->workErrorOccurred());
  EXPECT_EQ(worker_->workError()->description(), expected);
  EXPECT_EQ(worker_->workError()->code(), -27);
  const AgentNotification* failed = nullptr;
  for (const auto& n : s_->delegate.notices) {
    if (n.name() == "committerDidFail") failed = &n;
  }
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->string("errorDescription"), expected);
}

// The seen failure: a folder destroyed while the agent ran (told once, the
// record then empty), the set deleted from elsewhere, the same source added
// again. The agent puts the salt back in its own process before it starts
// the helper; the helper's job must still not trust the object list cached
// before the deletion. The independent reader finds every object.
TEST_F(BackupWorkerJobsTest, ASetDeletedElsewhereAndSetUpAgainIsStoredWholeWhenTheAgentPutsTheSaltBack) {
  const Target target = provision("5E000000-0000-4000-8000-00000000005A", "workerjobs-again");
  const Bytes large = test::randomBytes(300'000, 2463534242u);
  std::ofstream(source_.path() / "large", std::ios::binary)
      .write(reinterpret_cast<const char*>(large.data()), static_cast<std::streamsize>(large.size()));
  makeWorker();
  VOG_ASSERT_OK(worker_->startWorkOnTarget(target, false));
  ASSERT_TRUE(waitForEnd());
  ASSERT_EQ(lastEnd(), "backupWorkerDidSucceed");
  const fs::path cache = fs::path(UserLibrary::vogCachePath()) / target.targetUUID() / kComputer;
  ASSERT_TRUE(fs::exists(cache / "targetobjectset.dat"));
  removeOnlyFolderConfiguration(target, "workerjobs-again");
  VOG_ASSERT_OK(worker_->startWorkOnTarget(target, false));
  ASSERT_TRUE(waitForEnd());
  ASSERT_EQ(lastEnd(), "backupWorkerDidFail");
  ASSERT_EQ(test::readText(cache / "backedupfolders.txt"), "");

  auto connection = target.newConnection();
  VOG_ASSERT_OK(connection);
  VOG_ASSERT_OK((*connection)->deleteObjectsForComputerUUID(kComputer, nullptr));
  test::Provisioner::FolderSpec spec;
  spec.localPath = source_.path().string();
  auto again = test::Provisioner(target, kComputer).createFolder(spec, kPassword);
  ASSERT_TRUE(again.has_value()) << again.error().description();

  VOG_ASSERT_OK(worker_->startWorkOnTarget(target, false));
  ASSERT_TRUE(waitForEnd());
  EXPECT_EQ(lastEnd(), "backupWorkerDidSucceed");
  int status = -1;
  const std::string output = test::runCommand(
      fmt::format("RESTORE_CHECK_PASSWORD={} python3 {} --s3 http://127.0.0.1:{} --endpoint-path {} "
                  "--computer {} --bucket {} --source {} 2>&1",
                  test::shellQuoted(kPassword), test::shellQuoted((test::supportDir() / "restore_check.py").string()),
                  moto_->port(), test::shellQuoted(target.endpoint().path()), kComputer, *again->bucketUUID(),
                  test::shellQuoted(source_.path().string())),
      &status);
  EXPECT_EQ(status, 0) << output;
}

// A folder deleted on this computer: its path no longer exists, said so,
// not as the file system's error on the path.
TEST_F(BackupWorkerJobsTest, AFolderDeletedOnDiskIsNamedWithItsPath) {
  const Target target = provision("5F000000-0000-4000-8000-00000000000F", "workerjobs-deleted");
  makeWorker();
  // Moved away, and back after the job, for the scratch folder's own removal.
  const fs::path moved = source_.path().string() + "-moved";
  fs::rename(source_.path(), moved);
  VOG_ASSERT_OK(worker_->startWorkOnTarget(target, false));
  ASSERT_TRUE(waitForEnd());
  fs::rename(moved, source_.path());
  EXPECT_EQ(lastEnd(), "backupWorkerDidFail");
  ASSERT_TRUE(worker_->workErrorOccurred());
  EXPECT_EQ(worker_->workError()->description(),
            fmt::format("Folder {}: {} no longer exists", source_.path().filename().string(), source_.path().string()));
}

TEST_F(BackupWorkerJobsTest, TwoDueDestinationsRunOneAfterTheOther) {
  const Target a = provision("8B000000-0000-4000-8000-000000000008", "workerjobs-two-a");
  const Target b = provision("9C000000-0000-4000-8000-000000000009", "workerjobs-two-b");
  makeWorker();
  scheduler_->applicationDidFinishLaunching();  // both due: the later UUID first
  ASSERT_TRUE(waitForEnd());
  ASSERT_TRUE(waitForEnd());
  std::vector<std::string> started, ended;
  for (const auto& n : s_->delegate.notices) {
    if (n.name() == "committerDidStart") started.push_back(n.string("targetUUID").value_or(""));
    if (n.name().starts_with("backupWorkerDid")) ended.push_back(n.name());
  }
  EXPECT_EQ(started, (std::vector<std::string>{b.targetUUID(), a.targetUUID()}));
  EXPECT_EQ(ended, (std::vector<std::string>{"backupWorkerDidSucceed", "backupWorkerDidSucceed"}));
  EXPECT_TRUE(scheduler_->statusMessage().starts_with("Next backup: ")) << scheduler_->statusMessage();
}

}  // namespace
}  // namespace vog

namespace vog {
namespace {

TEST_F(BackupWorkerJobsTest, ARestartInTheMiddleRunsTheSameDestinationAgainWithoutAFailure) {
  const Target target = provision("AD000000-0000-4000-8000-00000000000A", "workerjobs-restart");
  makeWorker();
  bool restarted = false;
  s_->delegate.onValue = [&](std::string_view key) {
    if (key != "statusMessage" || restarted) return;
    const std::string status = worker_->statusMessage();
    if (status.empty() || status.starts_with("Starting backup to")) return;
    worker_->reset();
    restarted = true;
  };
  VOG_ASSERT_OK(worker_->startWorkOnTarget(target, false));
  ASSERT_TRUE(waitForEnd());
  ASSERT_TRUE(restarted);
  std::vector<std::string> started, ended;
  for (const auto& n : s_->delegate.notices) {
    if (n.name() == "committerDidStart") started.push_back(n.string("targetUUID").value_or(""));
    if (n.name().starts_with("backupWorkerDid")) ended.push_back(n.name());
  }
  // The aborted first run is reported to nobody as a failure; the second one succeeds.
  EXPECT_EQ(started, (std::vector<std::string>{target.targetUUID(), target.targetUUID()}));
  EXPECT_EQ(ended, std::vector<std::string>{"backupWorkerDidSucceed"});
  EXPECT_TRUE(s_->delegate.saw("bucketCommitterDidSucceed")) << fmt::format("{}", fmt::join(s_->delegate.names(), ","));
  EXPECT_FALSE(worker_->workErrorOccurred());
  EXPECT_FALSE(worker_->busy());
}

}  // namespace
}  // namespace vog
