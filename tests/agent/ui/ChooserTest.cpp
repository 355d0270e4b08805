// The destination choosers, their list texts and the whole-number formatter.
#include <gtest/gtest.h>

#include <functional>

#include "agent/PauseConfig.h"
#include "agent/PauseController.h"
#include "agent/ui/PauseWindow.h"
#include "agent/ui/SelectBackUpNowTargetController.h"
#include "agent/ui/SelectBudgetTargetController.h"
#include "agent/ui/SelectCleanupTargetController.h"
#include "agent/ui/SelectionDisplayTarget.h"
#include "agent/ui/UIntegerFormatter.h"
#include "agent/ui/WidgetPrompts.h"

#include <QComboBox>
#include <QPointer>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include "groundwork/aws/AWSRegion.h"
#include "agent/ui/AgentUITestSupport.h"
#include "groundwork/settings/UserDefaults.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

// Font and display libraries keep caches for the life of the process on
// purpose; only their allocations are exempt from this program's leak check.
extern "C" const char* __lsan_default_suppressions() {
  // The leak checker looks this function up by its plain C name, hence the extern "C". Each line
  // of the text is one rule, and a leak is ignored when a frame of its allocation stack matches
  // the part after "leak:".
  return "leak:libfontconfig.so\nleak:libfreetype.so\nleak:libdbus-1.so\nleak:libxcb\nleak:libX11\n";
}

namespace vog {
namespace {

using test::FakePrompts;
using test::makeTarget;

// Two different UUIDs, so that a recorded report tells which of two destinations was chosen.
constexpr const char* kA = "0B8E2E4C-6F4A-4C1E-9D2A-3F5B7C9D1E2F";
constexpr const char* kB = "1C9F3F5D-7A5B-4D2F-8E3B-4A6C8D0E2F30";

std::string aws(const std::string& hostPrefix, const std::string& path) {
  return "https://" + hostPrefix + std::string(kAWSDomain) + path;
}

TEST(SelectionDisplayTargetTest, DescriptionPerDestinationType) {
  struct Row {
    std::string endpoint;
    std::string expected;
  };
  // The expected texts fix several rules at once. User and port are dropped from the SFTP entry,
  // "%20" is shown as a space, and an AWS host is shown by its region, with "s3." alone giving
  // Virginia. For S3-style URLs only the last path part is named, so "/first/second" becomes
  // "second", while the other types keep the whole path with its slash.
  const std::vector<Row> rows = {
      {"sftp://me@backup.example:2222/home/me/vog", "backup.example: /home/me/vog"},
      {"googledrive://drive/Vog%20Backups", "Google Drive Storage: /Vog Backups"},
      {"dropbox://dropbox/Apps/Vog", "Dropbox: /Apps/Vog"},
      {"onedrive://onedrive/Vog", "OneDrive: /Vog"},
      {"amazondrive://drive/Vog", "Amazon Cloud Drive: /Vog"},
      {"googlecloudstorage://storage/my-bucket", "Google Cloud Storage: /my-bucket"},
      {aws("s3-eu-west-1.", "/my-bucket"), "AWS Ireland: my-bucket"},
      {aws("s3.", "/first/second"), "AWS Virginia: second"},
      {"https://objects.dreamhost.com/bucket-x", "objects.dreamhost.com: bucket-x"},
      {"http://127.0.0.1:9000/minio-bucket", "127.0.0.1: minio-bucket"},
  };
  for (const Row& row : rows) {
    // No expected text contains "ignored", so the row also fails if the second argument leaks into
    // the description of these types.
    SelectionDisplayTarget entry(makeTarget(row.endpoint, kA), "ignored");
    EXPECT_EQ(entry.description(), row.expected) << row.endpoint;
  }
}

// A delegate that writes down what each chooser reports.
struct Recorder : SelectBackUpNowTargetControllerDelegate,
                  SelectCleanupTargetControllerDelegate,
                  SelectBudgetTargetControllerDelegate {
  // Each callback writes its own prefix, so a chooser that reported through the wrong delegate
  // method would fail the comparison.
  void selectBackUpNowTargetControllerRequestsBackupForTarget(const Target& t) override {
    reported.push_back("backup:" + t.targetUUID());
  }
  void selectCleanupTargetControllerRequestsCleanupForTarget(const Target& t) override {
    reported.push_back("cleanup:" + t.targetUUID());
  }
  void selectBudgetTargetControllerRequestsEnforcementForTarget(const Target& t) override {
    reported.push_back("enforce:" + t.targetUUID());
  }
  std::vector<std::string> reported;
};

// The chooser is a temporary that lives until run() has returned, so the delegate must have been
// told by then. A name other than these three runs nothing and leaves both records empty.
void runChooser(const std::string& which, const std::vector<Target>& targets, Recorder& delegate,
                FakePrompts& prompts) {
  if (which == "backup") SelectBackUpNowTargetController(targets, delegate, prompts).run();
  if (which == "cleanup") SelectCleanupTargetController(targets, delegate, prompts).run();
  if (which == "enforce") SelectBudgetTargetController(targets, delegate, prompts).run();
}

// Each row gives a chooser, its destinations and the prepared answers, then the exact questions
// and reports expected. Comparing whole lists also catches a question or report too many.
TEST(DestinationChooserTest, NoneOneOrSeveralDestinations) {
  Target a = makeTarget(aws("s3-eu-west-1.", "/alpha"), kA);
  Target b = makeTarget("sftp://me@host.example/backups", kB);
  struct Row {
    std::string chooser;
    std::vector<Target> targets;
    bool confirm;
    // The index the faked window returns; nullopt stands for Cancel. Rows with no or one
    // destination expect no pick, so the value has no effect there.
    std::optional<std::size_t> pick;
    std::vector<std::string> asked;
    std::vector<std::string> reported;
  };
  const std::string none = "alert:No destinations|Please add a destination first.|OK";
  const std::string validate =
      "confirm:Validate backup data?|Vog Agent will back up before validating the backup data.|Validate data|Cancel";
  const std::vector<Row> rows = {
      {"backup", {}, true, 0, {none}, {}},
      {"cleanup", {}, true, 0, {none}, {}},
      {"enforce", {}, true, 0, {none}, {}},
      // One destination: acted on at once, no window.
      {"backup", {a}, true, std::nullopt, {}, {std::string("backup:") + kA}},
      {"cleanup", {a}, true, std::nullopt, {}, {std::string("cleanup:") + kA}},
      // Validation asks first, and only the default button reports.
      {"enforce", {a}, true, std::nullopt, {validate}, {std::string("enforce:") + kA}},
      {"enforce", {a}, false, std::nullopt, {validate}, {}},
      // Several: the window's choice, nothing after Cancel.
      {"backup", {a, b}, true, 1, {"pick:Back Up Now|AWS Ireland: alpha|host.example: /backups"},
       {std::string("backup:") + kB}},
      {"backup", {a, b}, true, std::nullopt, {"pick:Back Up Now|AWS Ireland: alpha|host.example: /backups"}, {}},
      {"cleanup", {a, b}, true, 0,
       {"pick:Remove Unreferenced Objects|AWS Ireland: alpha|host.example: /backups"},
       {std::string("cleanup:") + kA}},
      // Several destinations: validation reports without the question.
      {"enforce", {a, b}, false, 1, {"pick:Validate Backup Data|AWS Ireland: alpha|host.example: /backups"},
       {std::string("enforce:") + kB}},
  };
  // Prompts and delegate are made anew for each row, so nothing recorded in one row reaches the
  // next.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    FakePrompts prompts;
    // Only the two buttons are tried here; the third answer, Dismissed, is covered by the window
    // tests further down.
    prompts.confirmAnswer =
        row.confirm ? ChooserPrompts::Answer::DefaultButton : ChooserPrompts::Answer::AlternateButton;
    prompts.pickAnswer = row.pick;
    Recorder delegate;
    runChooser(row.chooser, row.targets, delegate, prompts);
    EXPECT_EQ(prompts.asked, row.asked) << "row " << i;
    EXPECT_EQ(delegate.reported, row.reported) << "row " << i;
  }
}

// The budget's unit follows the endpoint: 12.5 dollars on an AWS host must appear as "$12.50",
// with two decimals, and 250 on another S3 host as "250 GB".
TEST(DestinationChooserTest, BudgetQuestionNamesDollarsOnAWSAndGigabytesElsewhere) {
  Target onAWS = makeTarget(aws("s3-us-west-2.", "/bucket"), kA);
  onAWS.setBudgetEnabled(true);
  onAWS.setBudgetDollars(12.5);
  Target elsewhere = makeTarget("https://objects.dreamhost.com/bucket", kA);
  elsewhere.setBudgetEnabled(true);
  elsewhere.setBudgetGB(250);
  // The text is fetched from a static function, so no chooser, delegate or prompt is needed.
  auto dollars = SelectBudgetTargetController::confirmationForTarget(onAWS);
  EXPECT_EQ(dollars.message, "Trim backup records to fit within $12.50 budget?");
  EXPECT_EQ(dollars.defaultButton, "Validate data and enforce budget");
  EXPECT_EQ(dollars.informativeText,
            "Vog Agent will back up before validating the backup data and enforcing the budget. Vog Agent will keep "
            "at least 1 backup record no matter what limit you set.");
  EXPECT_EQ(SelectBudgetTargetController::confirmationForTarget(elsewhere).message,
            "Trim backup records to fit within 250 GB budget?");
}

TEST(UIntegerFormatterTest, FormatsParsesAndFiltersWhatIsTyped) {
  EXPECT_EQ(UIntegerFormatter::stringForObjectValue(0), "0");
  // The largest 64-bit unsigned value; it must be printed in full and not pass through a signed or
  // floating type.
  EXPECT_EQ(UIntegerFormatter::stringForObjectValue(18446744073709551615ull), "18446744073709551615");
  struct Parse {
    std::string text;
    std::uint64_t value;
  };
  // Parsing skips leading spaces, accepts a plus sign and stops at the first character that is no
  // digit, so "  17abc" gives 17. Text without a leading number gives 0, and a number too large
  // for 64 bits is held at the maximum.
  for (const Parse& row : std::vector<Parse>{{"42", 42},
                                             {"  17abc", 17},
                                             {"+5", 5},
                                             {"abc", 0},
                                             {"", 0},
                                             {"-5", 0},  // never wraps to a huge number
                                             {"99999999999999999999999", 18446744073709551615ull}}) {
    EXPECT_EQ(UIntegerFormatter::objectValueForString(row.text), row.value) << row.text;
  }
  struct Partial {
    std::string text;
    bool valid;
    std::string replacement;
  };
  // Text made of digits alone is valid, and so is empty text, which lets the user clear the field.
  // Otherwise the replacement is the run of digits at the start, or "0" when there is none: "12a"
  // becomes "12", but "x9" becomes "0".
  for (const Partial& row : std::vector<Partial>{{"", true, ""},
                                                 {"0123", true, ""},
                                                 {"12a", false, "12"},
                                                 {"-1", false, "0"},
                                                 {"x9", false, "0"},
                                                 {"1.5", false, "1"}}) {
    auto check = UIntegerFormatter::isPartialStringValid(row.text);
    EXPECT_EQ(check.valid, row.valid) << row.text;
    EXPECT_EQ(check.newEditingString, row.replacement) << row.text;
  }
  test::qtApp();
  UIntegerFormatter validator;
  // The same filter through Qt's validator interface: "7x" is refused, and fixup() then rewrites
  // the string in place to its leading digits.
  QString typed = "7x";
  int pos = 2;
  EXPECT_EQ(validator.validate(typed, pos), QValidator::Invalid);
  validator.fixup(typed);
  EXPECT_EQ(typed, "7");
}

}  // namespace
}  // namespace vog

namespace vog {
namespace {

// The real chooser window: it lists the entries, OK reports the selection
// and Cancel reports nothing.
TEST(WidgetPromptsTest, ChooserWindowListsTheDestinationsAndReportsTheChoice) {
  test::qtApp();
  WidgetPrompts prompts;
  struct Row {
    int select;
    bool ok;
    std::optional<std::size_t> expected;
  };
  // The third row selects entry 1 and then cancels, which shows that a selection alone is not
  // reported.
  for (const Row& row : std::vector<Row>{{1, true, 1}, {0, true, 0}, {1, false, std::nullopt}}) {
    QStringList shown;
    // pick() does not return until its dialog is closed, so the code that works the dialog is
    // queued first and runs from the dialog's own event loop. The locals captured by reference are
    // still alive then, because the loop body is waiting inside pick().
    QTimer::singleShot(50, [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      // ASSERT_TRUE returns from this callback only, not from the test function.
      ASSERT_TRUE(dialog);
      EXPECT_EQ(dialog->windowTitle(), "Back Up Now");
      auto* popup = dialog->findChild<QComboBox*>("destinations");
      ASSERT_TRUE(popup);
      // The entries are copied while the dialog exists and compared after pick() has returned.
      for (int i = 0; i < popup->count(); ++i) shown << popup->itemText(i);
      popup->setCurrentIndex(row.select);
      if (row.ok) {
        dialog->accept();
      } else {
        dialog->reject();
      }
    });
    auto chosen = prompts.pick("Back Up Now", "Back up to:", {"alpha.example: /backups", "AWS Ireland: beta"});
    EXPECT_EQ(shown, (QStringList{"alpha.example: /backups", "AWS Ireland: beta"}));
    EXPECT_EQ(chosen, row.expected);
  }
}

// The real confirmation: each button reports itself, and Escape or closing
// the window reports neither, whichever button is the alternate one.
TEST(WidgetPromptsTest, ConfirmationTellsTheButtonsFromEscapeAndClose) {
  test::qtApp();
  WidgetPrompts prompts;
  using Answer = ChooserPrompts::Answer;
  struct Row {
    // Either the text of the button to click or one of the words "escape" and "close", which the
    // callback treats apart.
    const char* how;
    Answer expected;
  };
  for (const Row& row : std::vector<Row>{{"Don't Quit", Answer::DefaultButton},
                                         {"Quit", Answer::AlternateButton},
                                         {"escape", Answer::Dismissed},
                                         {"close", Answer::Dismissed}}) {
    QStringList visible;
    QTimer::singleShot(50, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_TRUE(box);
      // Only buttons the user can see are collected, so the check below is about what is on screen
      // and not about everything the box holds.
      for (QAbstractButton* button : box->buttons()) {
        if (button->isVisible()) visible << button->text();
      }
      const std::string how = row.how;
      if (how == "escape") {
        // sendEvent() hands the key press straight to the box and returns once it is handled, so
        // the test does not depend on which window has the keyboard focus.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(box, &press);
      } else if (how == "close") {
        box->close();
      } else {
        for (QAbstractButton* button : box->buttons()) {
          if (button->text().toStdString() == how) button->click();
        }
      }
    });
    EXPECT_EQ(prompts.confirm("Stop all backups?", "Quitting it means all backup activity will stop.", "Don't Quit",
                              "Quit"),
              row.expected)
        << row.how;
    // Button order differs between platforms and styles, so the texts are sorted before they are
    // compared.
    visible.sort();
    EXPECT_EQ(visible, (QStringList{"Don't Quit", "Quit"})) << row.how;
  }
}

// Counts message boxes by type and the chooser by its object name. Hidden top-level widgets are
// skipped, since Qt may still list a window that has been closed.
int visibleQuestionWindows() {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && (qobject_cast<QMessageBox*>(w) || w->objectName() == "VogChooser")) ++n;
  }
  return n;
}

// A question asked again while it is open (a second click on its menu item)
// opens no second window: the second asking ends at once as a Cancel, the
// open window stays the only one and its answer still counts. Once it is
// answered, the same question opens a window again; a different one always does.
TEST(WidgetPromptsTest, AQuestionAskedAgainWhileOpenOpensNoSecondWindow) {
  test::qtApp();
  WidgetPrompts prompts;
  using Answer = ChooserPrompts::Answer;
  struct Kind {
    const char* name;
    // Asks the question; true when it ended as Cancel.
    std::function<bool()> ask;
    // Gives the open window its real (not Cancel) answer.
    std::function<void(QWidget*)> answer;
    // What the first asking returned was that answer.
    std::function<bool()> answered;
  };
  // Both askings of a question write to the same variable. The second one ends first and stores
  // its Cancel; the first then overwrites that with the real answer, so `answered` may be called
  // only after the first asking has returned.
  std::optional<Answer> confirmed;
  std::optional<std::size_t> picked;
  bool alerted = false;
  // `w` must be a message box, as the cast result is used without a check; the chooser is
  // therefore answered in another way.
  auto clickButton = [](QWidget* w, const char* text) {
    for (QAbstractButton* b : qobject_cast<QMessageBox*>(w)->buttons()) {
      if (b->text() == text) b->click();
    }
  };
  const std::vector<Kind> kinds = {
      {"confirm",
       [&] {
         confirmed = prompts.confirm("Stop all backups?", "Quitting stops them.", "Don't Quit", "Quit");
         return confirmed == Answer::Dismissed;
       },
       [&](QWidget* w) { clickButton(w, "Quit"); }, [&] { return confirmed == Answer::AlternateButton; }},
      {"alert",
       [&] {
         // An alert returns no value, so coming back from the call is itself taken as the Cancel,
         // and `alerted` is set by the answering step instead.
         prompts.showAlert("Failed to launch Vog", "Empty your Trash and try again", "OK");
         return true;
       },
       [&](QWidget* w) {
         clickButton(w, "OK");
         alerted = true;
       },
       [&] { return alerted; }},
      {"pick",
       [&] {
         picked = prompts.pick("Back Up Now", "Back up to:", {"alpha.example: /backups", "beta.example: /b"});
         return !picked.has_value();
       },
       [&](QWidget* w) {
         // Selects the second entry, so the expected result is index 1 and cannot be confused with
         // a default selection of 0.
         w->findChild<QComboBox*>("destinations")->setCurrentIndex(1);
         qobject_cast<QDialog*>(w)->accept();
       },
       [&] { return picked == std::optional<std::size_t>(1); }},
  };
  for (const Kind& kind : kinds) {
    // The second round shows that an answered question can open its window again; had the first
    // round left it marked as open, no window would appear.
    for (int round = 0; round < 2; ++round) {
      // A QPointer turns null when its widget is deleted, so the later comparison with `first`
      // never uses a dangling pointer.
      QPointer<QWidget> first;
      bool secondOpened = false;
      bool secondWasCancel = false;
      int windowsWhileAskedAgain = 0;
      bool looked = false;
      // Runs inside the event loop of the first asking, started below. It remembers the open
      // window, asks the same question again, counts the windows and at last answers the first
      // one, which lets the outer call return.
      QTimer::singleShot(50, [&] {
        first = QApplication::activeModalWidget();
        ASSERT_TRUE(first) << kind.name;
        // Should a second window open, it is closed again so that the test
        // reports it instead of waiting for ever.
        QTimer::singleShot(0, [&] {
          QWidget* now = QApplication::activeModalWidget();
          if (now && now != first) {
            secondOpened = true;
            // Counted before the close below, while both windows would still be visible.
            windowsWhileAskedAgain = visibleQuestionWindows();
            now->close();
          }
          looked = true;
        });
        secondWasCancel = kind.ask();
        // Without a second window the count is taken here, before the answer closes the first.
        if (!secondOpened) windowsWhileAskedAgain = visibleQuestionWindows();
        EXPECT_EQ(QApplication::activeModalWidget(), first.data()) << kind.name;
        kind.answer(first);
      });
      // The first asking; it blocks until the callback above has answered it.
      kind.ask();
      // The zero-delay callback may still be waiting when the first asking returns. It holds
      // references to this round's locals, so the round must not end before it has run.
      ASSERT_TRUE(test::spinUntil([&] { return looked; })) << kind.name;
      EXPECT_FALSE(secondOpened) << kind.name << " round " << round;
      EXPECT_EQ(windowsWhileAskedAgain, 1) << kind.name << " round " << round;
      EXPECT_TRUE(secondWasCancel) << kind.name << " round " << round;
      EXPECT_TRUE(kind.answered()) << kind.name << " round " << round;
      // Only this flag needs a reset: `confirmed` and `picked` are overwritten by each asking.
      alerted = false;
    }
  }

  // Two different questions may be open together.
  QTimer::singleShot(50, [&] {
    QWidget* outer = QApplication::activeModalWidget();
    // Must be queued before showAlert(), which blocks until this callback closes its window.
    QTimer::singleShot(50, [&] {
      EXPECT_EQ(visibleQuestionWindows(), 2);
      // The active modal widget is the one opened last, here the alert, so the confirmation stays
      // open.
      QApplication::activeModalWidget()->close();
    });
    prompts.showAlert("Error", "a backup is already running", "OK");
    outer->close();
  });
  EXPECT_EQ(prompts.confirm("Stop all backups?", "Quitting stops them.", "Don't Quit", "Quit"), Answer::Dismissed);
}

// The Pause window asked for again while it is open (a second click on
// "Pause...") is brought forward; no second window opens, and the open
// one's OK still pauses.
TEST(PauseWindowTest, PauseAgainWhileTheWindowIsOpenOpensNoSecondWindow) {
  test::qtApp();
  // Declared before the objects whose files lie in it, so it is destroyed after them. The
  // controller comes last for the same reason, since it is built from `config` and `defaults`.
  test::ScratchDir dir;
  PauseConfig config((dir.path() / "pause").string(), false);
  UserDefaults defaults((dir.path() / "defaults.plist").string());
  PauseController controller(config, defaults);
  // Counts visible windows by object name. The conditional binds more loosely than &&, so both
  // tests must hold for a window to add 1.
  auto pauseWindows = [] {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) n += w->isVisible() && w->objectName() == "VogPause" ? 1 : 0;
    return n;
  };
  QPointer<QWidget> first;
  bool secondOpened = false;
  bool looked = false;
  int windows = 0;
  // Works as in the test above: the first run() below blocks, and this callback asks again from
  // within its event loop, then answers the open window.
  QTimer::singleShot(50, [&] {
    first = QApplication::activeModalWidget();
    ASSERT_TRUE(first);
    // Should a second window open, it is closed again so that the test
    // reports it instead of waiting for ever.
    QTimer::singleShot(0, [&] {
      QWidget* now = QApplication::activeModalWidget();
      // When this runs after the first window was accepted, no modal widget is left and nothing is
      // recorded.
      if (now && now != first) {
        secondOpened = true;
        windows = pauseWindows();
        now->close();
      }
      looked = true;
    });
    VOG_EXPECT_OK(PauseWindow::run(controller));  // brought forward: nothing asked yet
    // Must be counted before accept() below, which hides the window.
    if (!secondOpened) windows = pauseWindows();
    // Fills in the open window's own field and presses OK in effect, so a pause can come only from
    // the first window's answer.
    first->findChild<QLineEdit*>("pauseMinutes")->setText("5");
    qobject_cast<QDialog*>(first.data())->accept();
  });
  VOG_EXPECT_OK(PauseWindow::run(controller));
  // Makes sure the queued check has run before the locals it refers to go out of scope.
  ASSERT_TRUE(test::spinUntil([&] { return looked; }));
  EXPECT_FALSE(secondOpened);
  EXPECT_EQ(windows, 1);
  // The pause has to reach the same `config` that the controller was given, which shows that the
  // second request did not cancel or replace the first.
  EXPECT_TRUE(config.isPaused());
}

}  // namespace
}  // namespace vog
