// The user's pause: its file as another process writes and reads it
// (python3 plistlib), the end of a pause at its resume date and on deletion
// of the file, the listeners, and the pause window's minutes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "agent/AgentTestSupport.h"
#include "agent/DistantDates.h"
#include "agent/PauseConfig.h"
#include "agent/PauseController.h"
#include "groundwork/settings/UserDefaults.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

// Exercises the pause file and the pause window's logic with real files in a scratch folder and a
// running event loop. CountingListener counts change notices and keeps the pause state it saw at
// the last one, so a test can tell a notice from a mere change of the answer. PauseConfig holds
// the resume date and its file; PauseController turns minutes into a date, hands it to the config
// and stores the minutes in the defaults. Each test works in its own folder and takes a registered
// listener off again at its end.
class CountingListener : public PauseConfigChangeListener {
 public:
  void pauseConfigDidChange(PauseConfig& config) override {
    ++calls;
    // Asks the config during the callback, so the new date must already be in place when the
    // listeners are told.
    lastPaused = config.isPaused();
  }
  int calls = 0;
  bool lastPaused = false;
};

TEST(PauseConfigTest, APauseEndsAtItsResumeDateAndWhenItsFileIsDeleted) {
  test::agentApp();
  test::ScratchDir dir;
  const fs::path pauseDir = dir.path() / "pause";
  // With true as the second argument this test sees outside changes to the file without calling
  // load(); the tests that pass false call load() themselves where they need the file read.
  PauseConfig config(pauseDir.string(), true);
  EXPECT_FALSE(config.isPaused());
  EXPECT_EQ(config.resumeDate(), kDistantPast);
  CountingListener listener;
  config.addChangeListener(listener);

  // A resume date equal to now is no pause.
  const Date now = Date::now();
  VOG_ASSERT_OK(config.setResumeDate(now));
  EXPECT_FALSE(config.isPaused());
  // The state went from not paused to not paused, and setting the date still counts as one change.
  EXPECT_EQ(listener.calls, 1);

  // Written by another process, two seconds ahead: paused, then over, and the listeners hear both.
  int status = -1;
  // The doubled braces are fmt's escape for single ones; the last pair takes the quoted path,
  // which Python sees as sys.argv[1]. The pause folder must exist by now, since open() creates
  // only the file.
  test::runCommand(fmt::format("python3 -c 'import plistlib,sys,time;"
                               "plistlib.dump({{\"resumeTimeIntervalSince1970\": time.time()+2.0}},"
                               "open(sys.argv[1],\"wb\"))' {}",
                               test::shellQuoted((pauseDir / "pause.plist").string())),
                   &status);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(test::runLoopUntil([&] { return config.isPaused() && listener.lastPaused; }, std::chrono::seconds(3)));
  // Comparing with this count makes the wait below demand a further notice. Nobody touches the
  // file again, so reaching the resume date must cause it.
  const int callsWhilePaused = listener.calls;
  EXPECT_TRUE(test::runLoopUntil([&] { return listener.calls > callsWhilePaused && !listener.lastPaused; },
                                 std::chrono::seconds(4)));
  EXPECT_FALSE(config.isPaused());

  // An hour's pause of our own, as plistlib reads it; deleting the file ends it within about a second.
  VOG_ASSERT_OK(config.setResumeDate(Date::now().addingSeconds(3600)));
  const std::string seconds = test::runCommand(
      fmt::format("python3 -c 'import plistlib,sys,time;d=plistlib.load(open(sys.argv[1],\"rb\"));"
                  "print(list(d), abs(d[\"resumeTimeIntervalSince1970\"]-time.time()-3600)<30)' {}",
                  test::shellQuoted((pauseDir / "pause.plist").string())),
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seconds, "['resumeTimeIntervalSince1970'] True\n");
  // Longer than the second or so in which a deletion is noticed, so a config that took its own
  // write for the end of the pause would fail here.
  test::runLoopFor(std::chrono::milliseconds(1500));
  EXPECT_TRUE(config.isPaused());
  fs::remove(pauseDir / "pause.plist");
  EXPECT_TRUE(test::runLoopUntil([&] { return !config.isPaused(); }, std::chrono::milliseconds(2500)));
  // The listener heard true when the hour's pause was set, so false means that the deletion
  // brought a notice of its own.
  EXPECT_FALSE(listener.lastPaused);
  config.removeChangeListener(listener);
}

TEST(PauseConfigTest, AnUnreadableFileKeepsThePreviousDate) {
  test::agentApp();
  test::ScratchDir dir;
  PauseConfig config((dir.path() / "pause").string(), false);
  const Date later = Date::fromSeconds(std::floor(Date::now().addingSeconds(600).timeIntervalSince1970()));
  VOG_ASSERT_OK(config.setResumeDate(later));
  // The temporary stream closes at the end of this statement, so the broken text is on disk before
  // load() reads it.
  std::ofstream(dir.path() / "pause" / "pause.plist", std::ios::trunc) << "<plist><dict>";
  // load() must report the failure and leave the date alone; otherwise a half-written file would
  // end a pause with ten minutes to run.
  EXPECT_FALSE(config.load().has_value());
  EXPECT_EQ(config.resumeDate(), later);
  EXPECT_TRUE(config.isPaused());
}

TEST(PauseControllerTest, MinutesComeFromTheDefaultsAndOkPausesThatLong) {
  test::agentApp();
  test::ScratchDir dir;
  PauseConfig config((dir.path() / "pause").string(), false);
  UserDefaults defaults((dir.path() / "defaults.plist").string());

  // A new controller is made after each change to the defaults, so nothing here relies on an
  // existing one noticing it.
  EXPECT_EQ(PauseController(config, defaults).pauseMinutes(), 30u);  // unset
  VOG_ASSERT_OK(defaults.setInteger(0, "defaultPauseMinutes"));
  EXPECT_EQ(PauseController(config, defaults).pauseMinutes(), 30u);  // 0
  VOG_ASSERT_OK(defaults.setInteger(45, "defaultPauseMinutes"));
  PauseController controller(config, defaults);
  EXPECT_EQ(controller.pauseMinutes(), 45u);

  controller.cancel();
  EXPECT_FALSE(config.isPaused());
  controller.setPauseMinutes(10);
  // Read before and after ok(), the clock brackets the moment ok() started from: the resume date
  // must lie between the two readings, each plus 10 * 60 = 600 seconds.
  const Date before = Date::now();
  VOG_ASSERT_OK(controller.ok());
  EXPECT_EQ(defaults.integerForKey("defaultPauseMinutes"), 10);
  EXPECT_TRUE(config.isPaused());
  EXPECT_GE(config.resumeDate(), before.addingSeconds(600));
  EXPECT_LE(config.resumeDate(), Date::now().addingSeconds(600));
}

TEST(PauseControllerTest, AnyNumberOfMinutesPausesAndHugeOnesEndAtTheDistantFuture) {
  test::agentApp();
  test::ScratchDir dir;
  PauseConfig config((dir.path() / "pause").string(), false);
  UserDefaults defaults((dir.path() / "defaults.plist").string());
  const Date now = Date::fromSeconds(1700000000);
  struct Row {
    std::uint64_t minutes;
    Date expected;
  };
  // 90 minutes are 5400 seconds. 1'000'000'000'000 minutes are 6e13 seconds, which fit in 64 bits
  // but pass the distant future; the largest count times 60 no longer fits in 64 bits, so the
  // limit has to hold there too.
  for (const Row& row : std::vector<Row>{{0, now},
                                         {90, now.addingSeconds(5400)},
                                         {1'000'000'000'000ull, kDistantFuture},
                                         {99999999999999999ull, kDistantFuture},
                                         {std::numeric_limits<std::uint64_t>::max(), kDistantFuture}}) {
    EXPECT_EQ(PauseController::resumeDateAfterMinutes(now, row.minutes), row.expected) << row.minutes;
  }

  // Through the window's OK, and read back from the file as another process would.
  PauseController controller(config, defaults);
  // A double cannot hold this number exactly and would turn it into 100000000000000000, which the
  // last check would catch. The date is cut to the distant future, but the minutes are stored as
  // given.
  controller.setPauseMinutes(99999999999999999ull);
  VOG_ASSERT_OK(controller.ok());
  EXPECT_TRUE(config.isPaused());
  EXPECT_EQ(config.resumeDate(), kDistantFuture);
  VOG_ASSERT_OK(config.load());
  EXPECT_EQ(config.resumeDate(), kDistantFuture);
  EXPECT_EQ(PauseController(config, defaults).pauseMinutes(), 99999999999999999ull);
}

// Whatever stops a write (here a folder where the file goes, which stops
// root too), OK says what was not saved; the rest is saved all the same.
TEST(PauseControllerTest, AnOkWhosePauseOrMinutesWereNotWrittenSaysWhich) {
  test::agentApp();
  test::ScratchDir dir;
  PauseConfig config((dir.path() / "pause").string(), false);
  CountingListener listener;
  config.addChangeListener(listener);
  fs::create_directories(dir.path() / "pause" / "pause.plist");
  UserDefaults defaults((dir.path() / "defaults.plist").string());
  PauseController controller(config, defaults);
  controller.setPauseMinutes(10);
  auto paused = controller.ok();
  ASSERT_FALSE(paused.has_value());
  EXPECT_TRUE(paused.error().description().starts_with("The pause was not saved: ")) << paused.error().description();
  // No notice goes out for a pause that did not reach the file.
  EXPECT_EQ(listener.calls, 0);
  EXPECT_TRUE(config.isPaused());  // in this process only
  EXPECT_EQ(defaults.integerForKey("defaultPauseMinutes"), 10);

  // remove() also deletes an empty folder, so the next pause can be written.
  fs::remove(dir.path() / "pause" / "pause.plist");
  // A plain file stands where the defaults' path needs a folder, so this time only the minutes
  // fail to save.
  std::ofstream(dir.path() / "not a folder") << "x";
  UserDefaults unwritable((dir.path() / "not a folder" / "defaults.plist").string());
  PauseController second(config, unwritable);
  second.setPauseMinutes(20);
  paused = second.ok();
  ASSERT_FALSE(paused.has_value());
  EXPECT_TRUE(paused.error().description().starts_with("The number of minutes to pause was not saved: "))
      << paused.error().description();
  // The failed write gave no notice and the successful one gave the first.
  EXPECT_EQ(listener.calls, 1);
  // Reading the file again shows that this pause is on disk, not only in memory like the first.
  VOG_ASSERT_OK(config.load());
  EXPECT_TRUE(config.isPaused());
  config.removeChangeListener(listener);
}

}  // namespace
}  // namespace vog
