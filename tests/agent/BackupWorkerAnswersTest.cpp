// The worker's answers to the engine and its request checks, called
// directly (no job runs): the abort error after stop and restart, the pause
// rules and their once-a-second evaluation, progress accounting, folder
// results, head notices, the version check and the busy refusal.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "agent/AgentTestSupport.h"
#include "agent/AppInfo.h"
#include "agent/DistantDates.h"
#include "agent/WorkerTestSupport.h"
#include "engine/Committer.h"
#include "repository/Bucket.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

const Target kTarget("3C000000-0000-4000-8000-000000000003",
                     EndpointURL::createWithString("http://AKID@127.0.0.1:1/answers-bucket").value(),
                     TargetSchedule(0, 1, 0, 0, 24, false, 0, 0), false);

TEST(BackupWorkerAnswersTest, PauseWindowHours) {
  struct Case {
    std::uint32_t from, to;
    int hour;
    bool paused;
  } cases[] = {{22, 6, 23, true}, {22, 6, 5, true},  {22, 6, 6, false}, {22, 6, 21, false}, {22, 6, 22, true},
               {6, 6, 6, false},  {6, 6, 12, false}, {9, 17, 9, true},  {9, 17, 16, true},  {9, 17, 17, false},
               {9, 17, 8, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(BackupWorker::hourIsInPauseWindow(c.from, c.to, c.hour), c.paused)
        << c.from << "-" << c.to << " at " << c.hour;
  }
}

TEST(BackupWorkerAnswersTest, StopMakesEveryQuestionAnAbortButNoticesStillArrive) {
  test::WorkerSetting s;
  auto worker = s.makeWorker();
  Error transient("URLErrorDomain", -1005, "connection lost");
  EXPECT_TRUE(worker->committerShouldRetryOnTransientError(transient));
  VOG_ASSERT_OK(worker->committerAddedToTotal(10));

  worker->stop();
  const Error abort("BackupWorkerErrorDomain", -7, "abort requested");
  EXPECT_FALSE(worker->committerShouldRetryOnTransientError(transient));
  EXPECT_EQ(transient, abort);
  Error other("URLErrorDomain", -1001, "timed out");
  EXPECT_FALSE(worker->targetConnectionShouldRetryOnTransientError(other));
  EXPECT_EQ(other, abort);
  EXPECT_EQ(worker->committerPauseRequested().error(), abort);
  EXPECT_EQ(worker->committerAddedToTotal(1).error(), abort);
  EXPECT_EQ(worker->committerStatusMessageDidChange("x").error(), abort);
  std::optional<HTTPThrottle> throttle;
  EXPECT_EQ(worker->committerAddedToTransferred(1, false, &throttle).error(), abort);
  EXPECT_EQ(worker->missingRRSObjectFinderPauseRequested().error(), abort);

  // A head change after the stop is still announced, about 3 seconds later.
  Bucket bucket(kTarget, std::string("B-1"), std::string("Docs"), std::string("C-1"), std::string("/docs"),
                std::nullopt, StorageType::S3);
  auto key = BlobKey::createWithSHA1("0123456789abcdef0123456789abcdef01234567", StorageType::S3, true, false);
  VOG_ASSERT_OK(key);
  const auto reported = std::chrono::steady_clock::now();
  worker->headBlobKeyForBucket(bucket, std::nullopt, *key, false);
  worker->headBlobKeyWasDeletedForBucket(bucket);
  ASSERT_TRUE(test::runLoopUntil([&] { return s.delegate.saw("repoHeadWasModified"); }, std::chrono::seconds(6)));
  EXPECT_GE(std::chrono::steady_clock::now() - reported, std::chrono::milliseconds(2900));
  EXPECT_EQ(s.delegate.names(), (std::vector<std::string>{"repoHeadWasDeleted", "repoHeadWasModified"}));
  const AgentNotification& head = *s.delegate.last("repoHeadWasModified");
  EXPECT_EQ(head.string("targetUUID"), kTarget.targetUUID());
  EXPECT_EQ(head.string("computerUUID"), "C-1");
  EXPECT_EQ(head.string("bucketUUID"), "B-1");
  EXPECT_EQ(head.string("headSHA1"), "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(head.boolean("headStretchEncryptionKey"), true);
  EXPECT_EQ(head.boolean("isRewrite"), false);
  EXPECT_FALSE(head.has("oldHeadSHA1"));
}

TEST(BackupWorkerAnswersTest, PauseRulesInOrderAndAtMostOnceASecond) {
  test::WorkerSetting s;
  auto worker = s.makeWorker();
  s.config.setPauseOnBattery(true);
  auto upower = test::DBusMock::start("upower", "org.freedesktop.UPower", R"({"OnBattery": true})");
  if (!upower) VOG_SKIP_FOR_MISSING_PEER("python3-dbusmock or dbus-daemon missing");

  auto first = worker->committerPauseRequested();
  VOG_ASSERT_OK(first);
  EXPECT_TRUE(first->paused);
  EXPECT_EQ(first->pauseReason, "Paused while on battery power");
  EXPECT_EQ(s.delegate.batteryQuestions, 1);
  // Within the second the rules are not evaluated again.
  s.config.setPauseOnBattery(false);
  auto second = worker->committerPauseRequested();
  EXPECT_EQ(second->pauseReason, "Paused while on battery power");
  EXPECT_EQ(s.delegate.batteryQuestions, 1);

  // The user's pause wins over the battery.
  s.config.setPauseOnBattery(true);
  VOG_ASSERT_OK(s.pause.setResumeDate(Date::now().addingSeconds(600)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto third = worker->committerPauseRequested();
  EXPECT_TRUE(third->paused);
  EXPECT_TRUE(third->pauseReason.starts_with("Paused until ")) << third->pauseReason;
  EXPECT_TRUE(worker->missingRRSObjectFinderPauseRequested().value());

  VOG_ASSERT_OK(s.pause.setResumeDate(kDistantPast));
  s.config.setPauseOnBattery(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto fourth = worker->committerPauseRequested();
  EXPECT_FALSE(fourth->paused);
  EXPECT_EQ(fourth->pauseReason, "");
}

TEST(BackupWorkerAnswersTest, ProgressThrottleAndFolderResults) {
  test::WorkerSetting s;
  auto worker = s.makeWorker();
  s.config.setSelectedThrottleIndex(2);
  s.config.setThrottleKBPS(512);

  std::optional<HTTPThrottle> throttle;
  VOG_ASSERT_OK(worker->committerStatusMessageDidChange("Backing up Docs"));
  EXPECT_EQ(worker->statusMessage(), "Backing up Docs");
  // Within a second of the status change only an immediate report refreshes.
  VOG_ASSERT_OK(worker->committerAddedToTransferred(100, false, &throttle));
  EXPECT_EQ(throttle, HTTPThrottle(2, 512));
  EXPECT_EQ(worker->progress(), 0u);
  VOG_ASSERT_OK(worker->committerAddedToTransferred(50, true, nullptr));
  EXPECT_EQ(worker->progress(), 150u);
  // A subtraction refreshes at once; one equal to the counter leaves it unchanged.
  worker->committerSubtractedFromTransferred(150);
  EXPECT_EQ(worker->progress(), 150u);
  worker->committerSubtractedFromTransferred(40);
  EXPECT_EQ(worker->progress(), 110u);

  // A folder that failed and then succeeded in the same job leaves no entry.
  worker->bucketCommitterDidFailForBucketUUID("F-1", Error("RemoteFSErrorDomain", -12, "forbidden"));
  worker->bucketCommitterDidFailForBucketUUID("F-2", Error("RemoteFSErrorDomain", -12, ""));
  EXPECT_EQ(worker->errorMessagesByBucketUUID(),
            (std::map<std::string, std::string>{{"F-1", "forbidden"}, {"F-2", "(missing description)"}}));
  worker->bucketCommitterDidSucceedForBucketUUID("F-1");
  EXPECT_EQ(worker->errorMessagesByBucketUUID().count("F-1"), 0u);
  ASSERT_TRUE(test::runLoopUntil([&] { return s.delegate.notices.size() == 3; }, std::chrono::seconds(2)));
  EXPECT_EQ(s.delegate.names(),
            (std::vector<std::string>{"bucketCommitterDidFail", "bucketCommitterDidFail", "bucketCommitterDidSucceed"}));
  EXPECT_EQ(s.delegate.notices[0].integer("errorCode"), -12);
  EXPECT_EQ(s.delegate.notices[0].string("errorDescription"), "forbidden");
}

// A job whose folders failed tells which and why: the first folder (by
// name where it is known), its reason and how many more; the main
// application is named only where it is installed. The first line is the
// status line: it names the folder once and gives the reason first, so that
// the line's cut hides no reason; a gone folder's path follows on the next.
TEST(BackupWorkerAnswersTest, FailedFoldersAreToldByTheFirstTheirReasonAndHowManyMore) {
  using F = BackupWorker::FailedFolder;
  const std::string gone =
      "folder Documents (/home/me/Documents) is no longer at the destination and will not be backed up unless it is "
      "added again";
  const F docs{"Documents", Error("CommitterErrorDomain", Committer::kErrorFolderNoLongerAtDestination, gone),
               "/home/me/Documents"};
  const F docsNoPath{"Documents", Error("CommitterErrorDomain", Committer::kErrorFolderNoLongerAtDestination, gone)};
  const F setLost{"Documents",
                  Error("CommitterErrorDomain", Committer::kErrorBackupSetLost,
                        "the backup set of this computer at a.example was deleted or lost: folders Documents (/d) and "
                        "Pictures (/p) are no longer at the destination"),
                  "/d"};
  const Error noEntry("UnixErrorDomain", ENOENT, "lstat(/home/me/Quarterly): No such file or directory");
  const F deleted{"Quarterly", noEntry, "/home/me/Quarterly", true};
  // A missing path that is not the folder's own (the folder is there).
  const F otherPathMissing{"Quarterly", Error("UnixErrorDomain", ENOENT, "/cache/x: No such file or directory"),
                           "/home/me/Quarterly", false};
  const F removedDuring{"Quarterly", Error("CommitGeneratorErrorDomain", -2, "volume not mounted"), "/mnt/q/Quarterly"};
  const F pics{"Pictures", Error("S3ErrorDomain", 403, "Access Denied"), "/home/me/Pictures"};
  // Another failure that happens to have a gone folder's code.
  const F otherDomain{"Pictures", Error("S3ErrorDomain", -28, "Access Denied")};
  const F unnamed{"", Error("S3ErrorDomain", 403, "GET http://a.example/b/salt: Access Denied")};
  const std::string docsAgain =
      "It was backed up from /home/me/Documents and will not be backed up unless it is added again";
  struct Row {
    std::vector<F> failed;
    bool installed;
    std::string text;
  };
  const std::vector<Row> rows = {
      {{docs}, false, "Folder Documents is no longer at the destination\n" + docsAgain},
      {{docsNoPath},
       false,
       "Folder Documents is no longer at the destination\nIt will not be backed up unless it is added again"},
      {{docs, pics},
       true,
       "Folder Documents is no longer at the destination, and 1 more folder failed; Open Vog to view\n" + docsAgain},
      {{setLost, pics, pics},
       false,
       "The backup set of this computer at a.example was deleted or lost: folders Documents (/d) and Pictures (/p) "
       "are no longer at the destination, and 2 more folders failed"},
      {{deleted}, false, "Folder Quarterly: /home/me/Quarterly no longer exists"},
      {{otherPathMissing}, false, "Folder Quarterly failed: /cache/x: No such file or directory"},
      {{removedDuring}, false, "Folder Quarterly: /mnt/q/Quarterly was removed or unmounted during the backup"},
      {{pics, docs}, false, "Folder Pictures and 1 more failed: Access Denied"},
      {{otherDomain}, false, "Folder Pictures failed: Access Denied"},
      {{unnamed}, false, "A folder failed: GET http://a.example/b/salt: Access Denied"},
      {{F{"", setLost.error}},
       false,
       "The backup set of this computer at a.example was deleted or lost: folders Documents (/d) and Pictures (/p) "
       "are no longer at the destination"},
      {{unnamed, docs}, false, "2 folders failed, the first: GET http://a.example/b/salt: Access Denied"},
      {{pics}, true, "Folder Pictures failed: Access Denied; Open Vog to view"},
      {{pics, docs}, true, "Folder Pictures and 1 more failed: Access Denied; Open Vog to view"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(BackupWorker::failedFoldersDescription(row.failed, row.installed), row.text);
  }
}

// A folder backed up without some of its items is recorded like a failed
// one, after its success, with a code of its own and the count, so the
// e-mail report, the menu and the main application's query all see it.
TEST(BackupWorkerAnswersTest, ItemsThatCouldNotBeBackedUpFollowTheFolderSuccess) {
  test::WorkerSetting s;
  auto worker = s.makeWorker();
  worker->bucketCommitterDidSucceedForBucketUUID("F-3");
  worker->bucketCommitterCouldNotBackUpItemsForBucketUUID("F-3", 7, {"/docs/locked", "/docs/growing.log"});
  worker->bucketCommitterDidSucceedForBucketUUID("F-4");
  worker->bucketCommitterCouldNotBackUpItemsForBucketUUID("F-4", 1, {"/docs/one"});
  EXPECT_EQ(worker->errorMessagesByBucketUUID(),
            (std::map<std::string, std::string>{
                {"F-3", "7 items could not be backed up: /docs/locked, /docs/growing.log, ..."},
                {"F-4", "1 item could not be backed up: /docs/one"}}));
  ASSERT_TRUE(test::runLoopUntil([&] { return s.delegate.notices.size() == 4; }, std::chrono::seconds(2)));
  EXPECT_EQ(s.delegate.names(), (std::vector<std::string>{"bucketCommitterDidSucceed", "bucketCommitterDidFail",
                                                          "bucketCommitterDidSucceed", "bucketCommitterDidFail"}));
  const AgentNotification& items = s.delegate.notices[1];
  EXPECT_EQ(items.string("bucketUUID"), "F-3");
  EXPECT_EQ(items.string("errorDomain"), "BackupWorkerErrorDomain");
  EXPECT_EQ(items.integer("errorCode"), BackupWorker::kErrorItemsNotBackedUp);
  EXPECT_EQ(items.integer("itemCount"), 7);
}

TEST(BackupWorkerAnswersTest, RequestsAreRefusedForNewerBackupsAndWhileBusy) {
  test::WorkerSetting s;
  auto worker = s.makeWorker();
  const std::string infoPath = (s.library.path() / "Vog" / "app_info.json").string();
  VOG_ASSERT_OK(AppInfo::create(infoPath, "5.0"));
  auto refused = worker->startWorkOnTarget(kTarget, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error("BackupWorkerErrorDomain", -1,
                                   "Backups were created with Vog version 5.0. Please use Vog version 5.0 or newer."));
  EXPECT_FALSE(worker->startCleanupOnTarget(kTarget).has_value());
  EXPECT_FALSE(worker->busy());
  VOG_ASSERT_OK(AppInfo::create(infoPath, "4.2.1"));

  // No computer UUID for the destination: the job succeeds with no folders and runs no helper.
  VOG_ASSERT_OK(worker->startWorkOnTarget(kTarget, true));
  EXPECT_TRUE(worker->busy());
  auto again = worker->startWorkOnTarget(kTarget, false);
  ASSERT_FALSE(again.has_value());
  // Not a failure: the request is told that a job runs, and where.
  EXPECT_TRUE(again.error().isErrorWithDomain(BackupWorker::errorDomain(), BackupWorker::kErrorJobRunning));
  EXPECT_EQ(again.error().description(), "A backup to 127.0.0.1 is running");
  ASSERT_TRUE(test::runLoopUntil([&] { return s.delegate.saw("backupWorkerDidSucceed"); }, std::chrono::seconds(10)));
  EXPECT_EQ(s.delegate.names(), (std::vector<std::string>{"committerDidStart", "committerDidSucceedNoFolders",
                                                          "budgetEnforcerDidStart", "backupWorkerDidSucceed"}));
  EXPECT_FALSE(worker->busy());
  EXPECT_FALSE(worker->workErrorOccurred());
}

}  // namespace
}  // namespace vog
