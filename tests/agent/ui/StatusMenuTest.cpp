// What the status item shows: the status line, the last-backup line, the
// menu entries and the icon, as tables of state.
#include <gtest/gtest.h>

#include <QSystemTrayIcon>

#include "agent/DistantDates.h"
#include "agent/ui/AgentMenuModel.h"
#include "agent/ui/AmazonReachability.h"
#include "agent/ui/StatusItemImageView.h"
#include "agent/ui/AgentUITestSupport.h"
#include "engine/CommitGenerator.h"

namespace vog {
namespace {

using Inputs = AgentMenuModel::StatusInputs;

// Checks the pure functions behind the status item on tables of inputs, then the animated icon
// view and the reachability monitor as live objects. The inputs made here are the common starting
// point: connected, idle, with a scheduler text and a worker text both present, so a result shows
// which of the two was chosen. Table rows change only the fields they are about and compare the
// text, title or image that comes out. The live tests need the shared Qt application and drive
// their object by calling its notifications or by spinning the event loop.
Inputs online() {
  Inputs in;
  in.isAmazonReachable = true;
  in.schedulerStatusMessage = "Next backup at 10:00";
  in.workerStatusMessage = "Backing up Documents";
  return in;
}

// The rows that set two conditions at once are the ones that fix the order: offline comes before a
// busy worker, a job error before failed folders, and failed folders before items left out. Moving
// a case in statusMessage shows up here. Each row also compares the line meant for the error log,
// which is filled only when an expected text is missing.
TEST(AgentMenuModelTest, StatusLineFirstMatchWins) {
  struct Row {
    std::string name;
    std::function<void(Inputs&)> change;
    std::string text;
    std::string errorLine;
  };
  const std::vector<Row> rows = {
      {"idle", [](Inputs&) {}, "Next backup at 10:00", ""},
      {"idle without scheduler text", [](Inputs& in) { in.schedulerStatusMessage = ""; }, "Idle",
       "backupScheduler.statusMessage is empty!"},
      {"offline beats a running job",
       [](Inputs& in) {
         // The worker text from online() is still set, so a wrong order would give \"Backing up
         // Documents\" here.
         in.isAmazonReachable = false;
         in.workerBusy = true;
       },
       "Not connected to the internet", ""},
      {"worker paused", [](Inputs& in) {
         // The pause reason takes the place of the worker's own message, which is set as well.
         in.workerBusy = true;
         in.workerPaused = true;
         in.workerPauseReason = "Paused on battery power";
       },
       "Paused on battery power", ""},
      {"no total yet", [](Inputs& in) { in.workerBusy = true; }, "Backing up Documents", ""},
      {"progress beyond total",
       [](Inputs& in) {
         // 5000 done of 2000 makes no sense as a share, so the total is dropped and only the
         // progress is shown. Units are steps of 1000: 5000 bytes read 5.0 KB.
         in.workerBusy = true;
         in.progress = 5000;
         in.total = 2000;
       },
       "Backing up Documents (5.0 KB)", ""},
      {"total of one",
       [](Inputs& in) {
         // A total of 1 adds no figures, the same as having no total.
         in.workerBusy = true;
         in.total = 1;
       },
       "Backing up Documents", ""},
      {"progress of total",
       [](Inputs& in) {
         // 1500 bytes read 1.5 KB and 3000000 read 3 MB; the figures follow the worker's message
         // in brackets.
         in.workerBusy = true;
         in.progress = 1500;
         in.total = 3000000;
       },
       "Backing up Documents (1.5 KB of 3 MB)", ""},
      {"work error", [](Inputs& in) {
         in.workErrorOccurred = true;
         in.workErrorDescription = "Access denied";
       },
       "Access denied", ""},
      {"work error without text", [](Inputs& in) { in.workErrorOccurred = true; }, "Error occurred",
       "backupWorker.workErrorOccurred but error description is empty"},
      {"one failed folder", [](Inputs& in) { in.failedFolderCount = 1; }, "Error backing up 1 folder", ""},
      {"three failed folders", [](Inputs& in) { in.failedFolderCount = 3; }, "Errors backing up 3 folders", ""},
      {"items left out", [](Inputs& in) { in.itemsNotBackedUp = 1; }, "1 item could not be backed up", ""},
      {"items left out of folders, one failed",
       [](Inputs& in) {
         // Both counts are set, and the 4 items go unmentioned because the failed folder is looked
         // at first.
         in.itemsNotBackedUp = 4;
         in.failedFolderCount = 1;
       },
       "Error backing up 1 folder", ""},
      {"items left out, then a job error",
       [](Inputs& in) {
         in.itemsNotBackedUp = 4;
         in.workErrorOccurred = true;
         in.workErrorDescription = "Access denied";
       },
       "Access denied", ""},
  };
  for (const Row& row : rows) {
    // Fresh inputs for each row, so no change carries over to the next.
    Inputs in = online();
    row.change(in);
    AgentMenuModel::StatusLine line = AgentMenuModel::statusMessage(in);
    EXPECT_EQ(line.text, row.text) << row.name;
    EXPECT_EQ(line.errorLogLine, row.errorLine) << row.name;
  }
  // Stands outside the table because its text is built with the model's own shortDateTime, which
  // leaves the date format open here. The worker is busy too, so this also shows that the user's
  // pause comes before a running job.
  Inputs paused = online();
  paused.pauseConfigPaused = true;
  paused.workerBusy = true;
  paused.resumeDate = Date::fromSeconds(1700000000);
  EXPECT_EQ(AgentMenuModel::statusMessage(paused).text,
            "Paused until " + AgentMenuModel::shortDateTime(paused.resumeDate));
}

TEST(AgentMenuModelTest, LastBackupLineAndMenuEntries) {
  test::qtApp();
  // No destination, or none has finished a backup yet (the distant past).
  for (std::optional<Date> none : {std::optional<Date>(), std::optional<Date>(kDistantPast)}) {
    EXPECT_EQ(AgentMenuModel::lastBackupFinishDateDescription(none), "Initial backup not complete");
  }
  Date when = Date::fromSeconds(1700000000);
  EXPECT_EQ(AgentMenuModel::lastBackupFinishDateDescription(when),
            "Last backup:  " + AgentMenuModel::shortDateTime(when));

  // Writes each entry as id=title with + for enabled and - for disabled, so a whole menu can be
  // compared in one go. A separator has no title and is not enabled, which gives \"separator=-\".
  auto idsAndStates = [](const AgentMenuModel::MenuState& state) {
    std::vector<std::string> out;
    for (const auto& e : AgentMenuModel::entries(state)) out.push_back(e.id + "=" + e.title + (e.enabled ? "+" : "-"));
    return out;
  };
  AgentMenuModel::MenuState idle;
  idle.agentStatusMessage = "Idle";
  idle.lastBackupFinishDateDescription = "Initial backup not complete";
  // The complete idle menu in order; the checks further down rely on these positions. Stop and
  // Resume are present but disabled, so entries keep their place when the state changes.
  EXPECT_EQ(idsAndStates(idle), (std::vector<std::string>{
                                    "status=Idle-", "lastBackup=Initial backup not complete-", "separator=-",
                                    "backUpNow=Back Up Now+", "stopBackup=Stop Backup-", "showPauseWindow=Pause...+",
                                    "resumeFromPause=Resume-", "separator=-",
                                    "enforceBudgetNow=Validate Backup Data...+",
                                    "removeUnreferencedObjectsNow=Remove Unreferenced Objects...+", "separator=-",
                                    "openBackupApp=Open Vog+", "quitAgent=Quit Vog Agent+"}));
  AgentMenuModel::MenuState busyPaused = idle;
  busyPaused.workerBusy = true;
  busyPaused.finding405s = true;
  busyPaused.pauseMenuItemTitle = "Paused";
  busyPaused.enablePauseMenuItem = false;
  busyPaused.enableResumeMenuItem = true;
  auto entries = idsAndStates(busyPaused);
  ASSERT_GE(entries.size(), 7u);
  EXPECT_EQ(entries[2], "find405s=Checking for missing RRS objects-");  // right after the last-backup line
  // The find405s entry at index 2 pushes the later ones down by one: stopBackup stands at 4 in the
  // idle menu and at 5 here.
  EXPECT_EQ(entries[5], "stopBackup=Stop Backup+");
  EXPECT_EQ(entries[6], "showPauseWindow=Paused-");
  EXPECT_EQ(entries[7], "resumeFromPause=Resume+");

  // A newer version puts its item first, enabled; the rest stays as it was.
  AgentMenuModel::MenuState update = idle;
  update.appUpdateAvailable = true;
  auto withUpdate = idsAndStates(update);
  // Fatal, because the range from begin() + 1 below needs at least one entry.
  ASSERT_EQ(withUpdate.size(), idsAndStates(idle).size() + 1);
  EXPECT_EQ(withUpdate[0],
            "appUpdateAvailable=Vog update available: Open Vog and choose 'Check for Updates' from Vog menu to "
            "install update+");
  EXPECT_EQ(std::vector<std::string>(withUpdate.begin() + 1, withUpdate.end()), idsAndStates(idle));

  // Without the main application its item is there but points nowhere.
  AgentMenuModel::MenuState noApp = idle;
  noApp.mainApplicationInstalled = false;
  auto withoutApp = idsAndStates(noApp);
  ASSERT_EQ(withoutApp.size(), idsAndStates(idle).size());
  // The entry keeps its place, second from the end just before Quit, and only its enabled mark
  // changes from + to -.
  EXPECT_EQ(withoutApp[withoutApp.size() - 2], "openBackupApp=Open Vog-");
}

// The menu's status line is one readable line of bounded length, whatever a
// server put into an error's text.
TEST(AgentMenuModelTest, StatusTitleIsOneBoundedLine) {
  test::qtApp();
  // Exactly the longest title that passes unshortened.
  const std::string eighty(80, 'y');
  struct Row {
    std::string name;
    std::string text;
    std::string title;
  };
  // A title is the first line with text in it, with control characters and runs of blanks reduced
  // to single blanks, and at most 80 characters long. Longer text keeps 79 characters and gets an
  // ellipsis: 81 characters become 79 plus one. In the row with the blank at the cut, the four
  // blanks become one, the 79th character is that blank, and dropping it leaves 78 letters and the
  // ellipsis. Length goes by characters, not bytes, so the two-byte letter counts once and 78 more
  // letters fit behind it.
  const std::vector<Row> rows = {
      {"short text unchanged", "Next backup: 10.06.26 12:00", "Next backup: 10.06.26 12:00"},
      {"first line of a page",
       "Error 503 from server: <html>\r\n<head><title>503 Service Unavailable</title></head>\n<body>...</body>",
       "Error 503 from server: <html>"},
      {"blank lines before the text", "\n \r\n\tBad Gateway\nmore", "Bad Gateway"},
      {"tabs, runs of blanks and control characters", "connection\treset\x1b by   peer\x07",
       "connection reset by peer"},
      {"unicode line separator", "first\u2028second", "first"},
      {"exactly the width", eighty, eighty},
      {"one beyond the width", eighty + "z", std::string(79, 'y') + "\u2026"},
      {"a blank at the cut is dropped", std::string(78, 'a') + "    " + std::string(20, 'b'),
       std::string(78, 'a') + "\u2026"},
      // 79 characters, the 79th being a character beyond 16 bits: it is not cut in half.
      {"never half a character", std::string(78, 'c') + "\U0001F4BE" + std::string(5, 'd'),
       std::string(78, 'c') + "\u2026"},
      {"several-byte characters counted as characters", std::string() + "\u00e9" + std::string(85, 'e'),
       "\u00e9" + std::string(78, 'e') + "\u2026"},
  };
  for (const Row& row : rows) EXPECT_EQ(AgentMenuModel::statusTitle(row.text), row.title) << row.name;

  // The wait for a held file keeps its reason whatever the path's length,
  // the progress that follows it included.
  for (const std::string& path : {std::string("/home/me/db"), "/home/me/" + std::string(200, 'p')}) {
    // With progress and total set, statusMessage appends the figures to the waiting text, which
    // makes the line longer still.
    Inputs in = online();
    in.workerBusy = true;
    in.progress = 1000;
    in.total = 5000;
    in.workerStatusMessage = CommitGenerator::waitingForText(path, 50);
    const std::string title = AgentMenuModel::statusTitle(AgentMenuModel::statusMessage(in).text);
    // The reason stands before the path, so shortening takes away the end of the path and not the
    // reason. The expected beginning is 56 characters long and fits within the 79 that are kept.
    EXPECT_TRUE(title.starts_with("In use by another program, waiting up to 50 s: /home/me/")) << title;
  }

  // The menu entry carries the short form.
  AgentMenuModel::MenuState state;
  // The text goes in raw, which shows that entries() shortens the title itself and callers need
  // not do so.
  state.agentStatusMessage = "Server said:\n" + std::string(500, 'h');
  EXPECT_EQ(AgentMenuModel::entries(state).front().title, "Server said:");
}

// An error that names the request before the server's words shows the
// words: the request (kept in the log) would fill the status line's room.
TEST(AgentMenuModelTest, ErrorsShowTheServersWordsNotTheRequest) {
  test::qtApp();
  struct Row {
    std::string name;
    std::string error;
    std::string shown;
  };
  // A request is a method name, an address, and a colon followed by a blank. Colons inside the
  // address, as in a port or an IPv6 host, do not end it because no blank follows them. Text
  // before the request stays, and a request within the remaining words is removed as well. The
  // text is left alone when no words follow the request or when no method name stands before the
  // address.
  const std::vector<Row> rows = {
      {"request with a port and a long path",
       "GET http://127.0.0.1:5000/vog-demo/9566077A-125B-4C61-ABA1-99DE763B7CB4/salt: The AWS Access Key Id you "
       "provided does not exist in our records.",
       "The AWS Access Key Id you provided does not exist in our records."},
      {"after a folder's name",
       "Folder Documents failed: PUT https://s3.example.com/b/C/objects/ab?partNumber=1&uploadId=x%3Ay: Access Denied",
       "Folder Documents failed: Access Denied"},
      {"an IPv6 host, the words with a colon of their own",
       "HEAD http://[::1]:9000/b/k: the destination answered HTTP 503 (Service Unavailable), 3 times in a row",
       "the destination answered HTTP 503 (Service Unavailable), 3 times in a row"},
      {"one request inside another's words", "POST https://a.example/token: DELETE https://a.example/x: Gone", "Gone"},
      {"no words after the request", "timeout during GET http://a.example/b/c",
       "timeout during GET http://a.example/b/c"},
      {"nothing but a request", "GET http://a.example/b/c: ", "GET http://a.example/b/c: "},
      {"a link that is no request", "See https://a.example/help: it explains",
       "See https://a.example/help: it explains"},
      {"no request at all", "folder source2 is no longer at the destination",
       "folder source2 is no longer at the destination"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(AgentMenuModel::withoutRequests(row.error), row.shown) << row.name;
    Inputs in = online();
    in.workErrorOccurred = true;
    in.workErrorDescription = row.error;
    // Checked a second time through statusMessage, so the removal is known to be applied to the
    // job error that the menu shows.
    EXPECT_EQ(AgentMenuModel::statusMessage(in).text, row.shown) << row.name;
  }
}

// The order the rows fix: an available update first, then the pauses and being offline, which both
// win over a busy worker, then an error, then the busy frame, and SI when nothing applies.
TEST(StatusItemImageViewTest, ImageChoiceFirstMatchWins) {
  using In = StatusItemImageView::ImageInputs;
  struct Row {
    std::string name;
    In in;
    std::string image;
  };
  // Builds the inputs from the defaults inside the table itself, so a row names only what differs
  // from idle.
  auto make = [](auto change) {
    In in;
    change(in);
    return in;
  };
  const std::vector<Row> rows = {
      {"idle", In{}, "SI"},
      {"update beats everything", make([](In& in) {
         // Four conditions hold at once, three of which would each lead to another image if looked
         // at first.
         in.appUpdateAvailable = true;
         in.pauseConfigPaused = true;
         in.isAmazonReachable = false;
         in.isBusy = true;
       }),
       "SIAttention"},
      {"worker paused", make([](In& in) {
         in.workerBusyAndPaused = true;
         in.isBusy = true;
       }),
       "SIDisabled"},
      {"user pause", make([](In& in) { in.pauseConfigPaused = true; }), "SIDisabled"},
      {"offline while busy", make([](In& in) {
         in.isAmazonReachable = false;
         in.isBusy = true;
       }),
       "SIDisabled"},
      {"idle with error", make([](In& in) { in.showError = true; }), "SIAttention"},
      {"busy with error", make([](In& in) {
         in.isBusy = true;
         in.showError = true;
       }),
       "SIAttention"},
      {"busy frame", make([](In& in) {
         // The frame index counts from 0 and the image names from 1, so index 3 is SIBusy4.
         in.isBusy = true;
         in.selectedBusyImage = 3;
       }),
       "SIBusy4"},
  };
  for (const Row& row : rows) EXPECT_EQ(StatusItemImageView::chooseImageName(row.in), row.image) << row.name;
}

// Only the busy state can be changed; both pauses stay off so that no pause image hides the ones
// under test.
struct Source : StatusItemImageSource {
  bool workerIsBusy() const override { return busy; }
  bool workerIsPaused() const override { return false; }
  bool pauseConfigIsPaused() const override { return false; }
  bool busy = false;
};

TEST(StatusItemImageViewTest, AnimatesWhileBusyAndReachableClearsTheError) {
  test::qtApp();
  // Paints the three fixed images and the first and last busy frame; a null image would leave the
  // tray icon blank.
  for (const char* name : {"SI", "SIAttention", "SIDisabled", "SIBusy1", "SIBusy5"}) {
    EXPECT_FALSE(StatusItemImageView::paintImage(name).isNull()) << name;
  }
  Source source;
  StatusItemImageView view(nullptr, source, true);
  EXPECT_EQ(view.currentImageName(), "SI");
  // The source is changed before the view is told, so the two agree when the view picks its image.
  source.busy = true;
  view.busyDidChange(true, false);
  EXPECT_TRUE(view.isAnimating());
  EXPECT_EQ(view.currentImageName(), "SIBusy1");
  // From SIBusy1 the steps go 2, 3, 4, 5 and back to 1. No events are processed in this test, so a
  // Qt timer cannot add steps of its own.
  for (int i = 0; i < 5; ++i) view.advanceBusyLight();  // wraps round after five frames
  EXPECT_EQ(view.currentImageName(), "SIBusy1");
  view.advanceBusyLight();
  EXPECT_EQ(view.currentImageName(), "SIBusy2");
  view.errorsDidChange(false, true);
  EXPECT_EQ(view.currentImageName(), "SIAttention");
  view.amazonReachabilityDidChange(true);  // a reachable report clears the error state
  EXPECT_FALSE(view.showError());
  // The frame reached before the error is kept: the animation goes on at SIBusy2 and does not
  // start over at SIBusy1.
  EXPECT_EQ(view.currentImageName(), "SIBusy2");
  view.busyDidChange(false, true);  // the validation-progress item keeps it busy
  EXPECT_TRUE(view.isAnimating());
  // source.busy is still true here, so the stop shows that the animation follows the arguments of
  // the call. Both have to be false for it to end.
  view.busyDidChange(false, false);
  EXPECT_FALSE(view.isAnimating());
  EXPECT_EQ(view.currentImageName(), "SI");
}

// Keeps each report in order, so a test can tell a single report from a repeated one.
struct ReachabilityRecorder : AmazonReachabilityDelegate {
  void amazonReachabilityDidChange(bool reachable) override { reports.push_back(reachable); }
  std::vector<bool> reports;
};

TEST(AmazonReachabilityTest, BacksOffWhileUnreachableAndLooksUpTheName) {
  using std::chrono::milliseconds;
  using R = AmazonReachability;
  // The arguments are the new result, the result before it if there was one, and the interval used
  // last. A first failure starts at 2 seconds.
  EXPECT_EQ(R::intervalAfter(false, std::nullopt, milliseconds(0)), milliseconds(2000));
  EXPECT_EQ(R::intervalAfter(false, false, milliseconds(2000)), milliseconds(4000));
  // Doubling 32000 would give 64000, which is held at the limit of 60000; the row before doubles
  // 2000 to 4000.
  EXPECT_EQ(R::intervalAfter(false, false, milliseconds(32000)), milliseconds(60000));
  EXPECT_EQ(R::intervalAfter(false, false, milliseconds(60000)), milliseconds(60000));
  // A failure right after a success starts again at 2 seconds, even though the last interval was
  // the longest.
  EXPECT_EQ(R::intervalAfter(false, true, milliseconds(60000)), milliseconds(2000));
  EXPECT_EQ(R::intervalAfter(true, false, milliseconds(8000)), milliseconds(60000));

  test::qtApp();
  // Declared before the monitor that reports to it, and so destroyed after it.
  ReachabilityRecorder delegate;
  AmazonReachability monitor("localhost", delegate);  // resolved from the hosts file, never the network
  monitor.start();
  // The report arrives while events are being processed, so the test spins until it is there
  // before looking at its value.
  ASSERT_TRUE(test::spinUntil([&] { return !delegate.reports.empty(); }));
  EXPECT_EQ(delegate.reports, std::vector<bool>{true});
  EXPECT_EQ(monitor.nextInterval(), R::kMaxInterval);
}

}  // namespace
}  // namespace vog
