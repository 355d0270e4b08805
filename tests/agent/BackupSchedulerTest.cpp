// The scheduler's decisions with a fake clock and a worker that records what
// it is asked, over a destination registry and a "lastsV2.dat" in scratch
// folders; the dates file against an independent reader and writer
// (python3 struct); and the wall-clock timer firing for real.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "agent/AgentTestSupport.h"
#include "agent/BackupScheduler.h"
#include "agent/DistantDates.h"
#include "agent/Lasts.h"
#include "agent/WallClockTimer.h"
#include "destinations/TargetFactory.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

constexpr const char* kA = "1A000000-0000-4000-8000-000000000001";
constexpr const char* kB = "2B000000-0000-4000-8000-000000000002";

Target makeTarget(const std::string& uuid, const TargetSchedule& schedule, bool budget = false) {
  Target t(uuid, EndpointURL::createWithString("http://AKID@127.0.0.1:1/bucket-" + uuid.substr(0, 2)).value(),
           schedule, false);
  t.setBudgetEnabled(budget);
  return t;
}

TargetSchedule hourlyAt(std::uint32_t minute, std::uint32_t enforceHours) {
  return TargetSchedule(0, 1, minute, 0, enforceHours, false, 0, 0);
}
const TargetSchedule kManual(TargetSchedule::kManual, 0, 0, 0, 24, false, 0, 0);

class RecordingWorker : public BackupWorkerControl {
 public:
  Result<void> startWorkOnTarget(const Target& target, bool validate) override {
    requests.push_back(fmt::format("backup {} validate={}", target.targetUUID().substr(0, 2), validate));
    if (refuse) return fail("BackupWorkerErrorDomain", -1, "Already backing up to x");
    return {};
  }
  Result<void> startCleanupOnTarget(const Target& target) override {
    requests.push_back("cleanup " + target.targetUUID().substr(0, 2));
    return {};
  }
  bool busy() const override { return isBusy; }
  std::vector<std::string> requests;
  bool refuse = false;
  bool isBusy = false;
};

class BackupSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::agentApp();
    factory_ = std::make_unique<TargetFactory>((dir_.path() / "targets").string(), std::nullopt);
  }
  void add(const Target& t) { VOG_ASSERT_OK(factory_->saveTarget(t)); }
  std::string lastsPath() const { return (dir_.path() / "lastsV2.dat").string(); }
  std::unique_ptr<BackupScheduler> makeScheduler() {
    return std::make_unique<BackupScheduler>(*factory_, worker_, lastsPath(), [this] { return now_; });
  }

  test::ScopedTimeZone zone_{"Europe/Berlin"};
  test::ScratchDir dir_;
  std::unique_ptr<TargetFactory> factory_;
  RecordingWorker worker_;
  Date now_ = test::local("2026-06-10 11:30");
};

TEST_F(BackupSchedulerTest, NothingToDoGivesItsStatusAndNoTimer) {
  auto scheduler = makeScheduler();
  EXPECT_EQ(scheduler->statusMessage(), "Idle");
  scheduler->resetTimer();
  EXPECT_EQ(scheduler->statusMessage(), "No backup targets configured");

  add(makeTarget(kA, kManual));
  add(makeTarget(kB, kManual));
  scheduler->resetTimer();
  EXPECT_EQ(scheduler->statusMessage(), "No backup scheduled");
  EXPECT_FALSE(scheduler->timerFireDate().has_value());
  EXPECT_TRUE(worker_.requests.empty());
}

TEST_F(BackupSchedulerTest, DueJobsStartAtOnceAndTheLaterDestinationWinsATie) {
  add(makeTarget(kA, hourlyAt(0, 24)));
  add(makeTarget(kB, hourlyAt(0, 24)));
  // Never backed up and never validated: both due, B is later in UUID order.
  auto scheduler = makeScheduler();
  scheduler->applicationDidFinishLaunching();
  EXPECT_EQ(worker_.requests, std::vector<std::string>{"backup 2B validate=true"});
  EXPECT_TRUE(scheduler->statusMessage().starts_with("Starting backup to ")) << scheduler->statusMessage();
  EXPECT_FALSE(scheduler->timerFireDate().has_value());
  EXPECT_EQ(scheduler->lastBackupFinishDate(), kDistantPast);
}

TEST_F(BackupSchedulerTest, AValidationDueBeforeTheNextBackupArmsTheTimerForItsDestination) {
  add(makeTarget(kA, hourlyAt(30, 24)));
  add(makeTarget(kB, hourlyAt(30, 24), /*budget=*/true));
  auto scheduler = makeScheduler();
  now_ = test::local("2026-06-10 11:30");
  {
    Lasts lasts(lastsPath());
    // A's next backup 12:30; B's next backup 12:30 too but its validation is due at 12:00.
    lasts.setLastBackupStartDate(test::local("2026-06-10 11:10"), kA);
    lasts.setLastEnforceDate(test::local("2026-06-10 11:00"), kA);
    lasts.setLastBackupStartDate(test::local("2026-06-10 11:20"), kB);
    lasts.setLastEnforceDate(test::local("2026-06-09 12:00"), kB);
  }
  scheduler->applicationDidFinishLaunching();
  EXPECT_TRUE(worker_.requests.empty());
  ASSERT_TRUE(scheduler->timerFireDate().has_value());
  EXPECT_EQ(*scheduler->timerFireDate(), test::local("2026-06-10 12:00").addingSeconds(5));
  EXPECT_EQ(scheduler->timerTargetUUID(), kB);
  EXPECT_TRUE(scheduler->statusMessage().starts_with("Next data validation/budget enforcement: "))
      << scheduler->statusMessage();

  // At 12:00:05 the timer asks for a backup of B with validation.
  now_ = test::local("2026-06-10 12:00").addingSeconds(5);
  scheduler->timerDidFire();
  EXPECT_EQ(worker_.requests, std::vector<std::string>{"backup 2B validate=true"});
}

TEST_F(BackupSchedulerTest, ATimerForTheNextBackupFiresOnTheWallClock) {
  // With the real clock: a backup due in one second fires 5 seconds later.
  add(makeTarget(kA, hourlyAt(0, 1000)));
  BackupScheduler scheduler(*factory_, worker_, lastsPath());
  const Date realNow = Date::now();
  {
    Lasts lasts(lastsPath());
    lasts.setLastEnforceDate(realNow, kA);
  }
  scheduler.applicationDidFinishLaunching();  // never backed up: due at once
  ASSERT_EQ(worker_.requests.size(), 1u);
  scheduler.setLastBackupStartDate(realNow, makeTarget(kA, hourlyAt(0, 1000)));
  scheduler.resetTimer();
  ASSERT_TRUE(scheduler.timerFireDate().has_value());
  EXPECT_TRUE(scheduler.statusMessage().starts_with("Next backup: ")) << scheduler.statusMessage();
  EXPECT_GT(*scheduler.timerFireDate(), realNow.addingSeconds(5));

  // The timer itself: armed a little ahead, it fires once and only then.
  int fired = 0;
  WallClockTimer timer([&] { ++fired; }, nullptr);
  timer.armAt(Date::now().addingSeconds(0.3));
  test::runLoopFor(std::chrono::milliseconds(100));
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(test::runLoopUntil([&] { return fired == 1; }, std::chrono::seconds(3)));
  test::runLoopFor(std::chrono::milliseconds(200));
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer.isArmed());
}

TEST_F(BackupSchedulerTest, ValidateSoonStartsAManualDestinationsValidationAtOnce) {
  add(makeTarget(kA, kManual));
  auto scheduler = makeScheduler();
  scheduler->setLastEnforceDate(now_, makeTarget(kA, kManual));
  scheduler->applicationDidFinishLaunching();
  EXPECT_EQ(scheduler->statusMessage(), "No backup scheduled");
  scheduler->enforceASAPForTarget(makeTarget(kA, kManual));
  EXPECT_EQ(scheduler->statusMessage(), "Starting data validation/budget enforcement");
  EXPECT_EQ(worker_.requests, std::vector<std::string>{"backup 1A validate=true"});
  EXPECT_EQ(Lasts(lastsPath()).lastEnforceDateForTargetUUID(kA), kDistantPast);
  // After the job the request is forgotten: a manual destination is not
  // validated again by itself, even before its new date is recorded.
  scheduler->backupWorkerDidFinish();
  EXPECT_EQ(worker_.requests.size(), 1u);
  EXPECT_EQ(scheduler->statusMessage(), "No backup scheduled");
}

TEST_F(BackupSchedulerTest, ARefusedRequestLeavesNoTimerAndWakeReplansOnlyWhenIdle) {
  add(makeTarget(kA, hourlyAt(0, 24)));
  worker_.refuse = true;
  auto scheduler = makeScheduler();
  scheduler->applicationDidFinishLaunching();
  EXPECT_EQ(worker_.requests.size(), 1u);
  EXPECT_FALSE(scheduler->timerFireDate().has_value());
  worker_.isBusy = true;
  scheduler->didWake();
  EXPECT_EQ(worker_.requests.size(), 1u);
  worker_.isBusy = false;
  scheduler->didWake();
  EXPECT_EQ(worker_.requests.size(), 2u);
}

TEST_F(BackupSchedulerTest, AScheduleWithoutAValidationIntervalValidatesWeeklyNotBackToBack) {
  // 0 is also what a destination record without the key reads as.
  add(makeTarget(kA, hourlyAt(0, 0)));
  auto scheduler = makeScheduler();
  {
    Lasts lasts(lastsPath());
    // A job with validation has just ended.
    lasts.setLastBackupStartDate(test::local("2026-06-10 11:28"), kA);
    lasts.setLastEnforceDate(test::local("2026-06-10 11:28"), kA);
  }
  scheduler->applicationDidFinishLaunching();
  EXPECT_TRUE(worker_.requests.empty());
  ASSERT_TRUE(scheduler->timerFireDate().has_value());
  EXPECT_EQ(*scheduler->timerFireDate(), test::local("2026-06-10 12:00").addingSeconds(5));
  now_ = test::local("2026-06-10 12:00").addingSeconds(5);
  scheduler->timerDidFire();
  EXPECT_EQ(worker_.requests, std::vector<std::string>{"backup 1A validate=false"});

  // A week after the last validation the next backup brings one.
  worker_.requests.clear();
  now_ = test::local("2026-06-17 11:30");
  scheduler->resetTimer();
  EXPECT_EQ(worker_.requests, std::vector<std::string>{"backup 1A validate=true"});
}

TEST_F(BackupSchedulerTest, DatesRecordedWhileTheClockWasAheadCountAsNow) {
  add(makeTarget(kA, hourlyAt(0, 24)));
  auto scheduler = makeScheduler();
  {
    Lasts lasts(lastsPath());
    // The clock was a year ahead when the last job ran, then it was set right.
    lasts.setLastBackupStartDate(test::local("2027-06-10 09:40"), kA);
    lasts.setLastEnforceDate(test::local("2027-06-10 09:40"), kA);
  }
  scheduler->applicationDidFinishLaunching();
  EXPECT_TRUE(worker_.requests.empty());
  ASSERT_TRUE(scheduler->timerFireDate().has_value());
  // As if the last start were now (11:30): the next full hour.
  EXPECT_EQ(test::localText(*scheduler->timerFireDate()), test::localText(test::local("2026-06-10 12:00")));
  // The validation follows 24 hours after now, not a year later.
  now_ = test::local("2026-06-11 11:30");
  scheduler->resetTimer();
  EXPECT_EQ(worker_.requests, std::vector<std::string>{"backup 1A validate=true"});
}

// A finish recorded while the clock was ahead would be shown as "Last backup"
// next year: at launch, and when the clock is set back under a running agent,
// it counts as now, in the file too; a finish in the past stays as it was.
TEST_F(BackupSchedulerTest, AFinishRecordedWhileTheClockWasAheadCountsAsNow) {
  add(makeTarget(kA, kManual));
  add(makeTarget(kB, kManual));
  const Date past = test::local("2026-06-09 08:00");
  {
    Lasts lasts(lastsPath());
    lasts.setLastBackupFinishDate(test::local("2027-06-10 09:40"), kA);
    lasts.setLastBackupFinishDate(past, kB);
  }
  auto scheduler = makeScheduler();
  scheduler->applicationDidFinishLaunching();
  EXPECT_EQ(scheduler->lastBackupFinishDate(), now_);
  EXPECT_EQ(Lasts(lastsPath()).lastBackupFinishDateForTargetUUID(kA), now_);
  EXPECT_EQ(Lasts(lastsPath()).lastBackupFinishDateForTargetUUID(kB), past);

  // A job finished at 12:00, then the clock went back to 11:45.
  now_ = test::local("2026-06-10 12:00");
  scheduler->setLastBackupFinishDate(now_, makeTarget(kA, kManual));
  now_ = test::local("2026-06-10 11:45");
  scheduler->resetTimer();
  EXPECT_EQ(scheduler->lastBackupFinishDate(), now_);
  EXPECT_EQ(Lasts(lastsPath()).lastBackupFinishDateForTargetUUID(kA), now_);
  EXPECT_EQ(Lasts(lastsPath()).lastBackupFinishDateForTargetUUID(kB), past);
}

TEST_F(BackupSchedulerTest, AnUnreadableDatesFileStartsEveryBackupAtLaunch) {
  add(makeTarget(kA, hourlyAt(0, 24)));
  {
    Lasts lasts(lastsPath());
    lasts.setLastBackupStartDate(now_, kA);
    lasts.setLastEnforceDate(now_, kA);
  }
  std::ofstream(lastsPath(), std::ios::trunc) << "not a dates file";
  auto scheduler = makeScheduler();
  scheduler->applicationDidFinishLaunching();
  EXPECT_EQ(worker_.requests, std::vector<std::string>{"backup 1A validate=true"});
}

TEST(LastsTest, TheFileMatchesAnIndependentReaderAndKeepsWhatPrecedesADamagedEntry) {
  test::ScratchDir dir;
  const std::string path = (dir.path() / "lastsV2.dat").string();
  {
    Lasts lasts(path);
    lasts.setLastBackupStartDate(Date::fromMillis(1700000000123), kA);
    lasts.setLastBackupFinishDate(Date::fromMillis(1700000100456), kA);
    lasts.setLastEnforceDate(kDistantPast, kB);
  }
  // python3 reads the three sections with struct.
  const std::string reader = fmt::format(R"(python3 -c '
import struct,sys
d=open(sys.argv[1],"rb").read(); o=0
def u64():
    global o; v=struct.unpack(">Q",d[o:o+8])[0]; o+=8; return v
def i64():
    global o; v=struct.unpack(">q",d[o:o+8])[0]; o+=8; return v
out=[]
for s in range(3):
    n=u64()
    for i in range(n):
        assert d[o]==1; o+=1; l=u64(); u=d[o:o+l].decode(); o+=l
        assert d[o]==1; o+=1; out.append("%d %s %d"%(s,u,i64()))
assert o==len(d)
print(";".join(out))' {})", test::shellQuoted(path));
  int status = -1;
  const std::string out = test::runCommand(reader, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, fmt::format("0 {} 1700000000123;1 {} 1700000100456;2 {} -62135596800000\n", kA, kA, kB));

  // A file written by python3: two starts, the second with an absent date.
  const std::string writer = fmt::format(R"(python3 -c '
import struct,sys
def s(t): b=t.encode(); return b"\x01"+struct.pack(">Q",len(b))+b
d=struct.pack(">Q",2)+s("{}")+b"\x01"+struct.pack(">q",1600000000000)+s("{}")+b"\x00"
open(sys.argv[1],"wb").write(d)' {})", kA, kB, test::shellQuoted(path));
  test::runCommand(writer, &status);
  ASSERT_EQ(status, 0);
  Lasts lasts(path);
  EXPECT_EQ(lasts.lastBackupStartDateForTargetUUID(kA), Date::fromMillis(1600000000000));
  EXPECT_EQ(lasts.lastBackupStartDateForTargetUUID(kB), kDistantPast);
  EXPECT_EQ(lasts.lastEnforceDateForTargetUUID(kA), kDistantPast);
}

}  // namespace
}  // namespace vog
