// The crash-report window: a program that crashes on purpose leaves a report,
// the window offers it once, and Send uploads it to a local https server.
#include "agent/ui/CrashReportController.h"

#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <deque>
#include <filesystem>

#include <gtest/gtest.h>

#include "agent/ui/AgentUITestSupport.h"
#include <nlohmann/json.hpp>

#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/http/HTTPTimeoutSetting.h"
#include "groundwork/settings/UserDefaults.h"
#include "support/AgentHTTPSServer.h"
#include "support/PeerTimeouts.h"
#include "support/ResultAssertions.h"
#include "support/TestCertificates.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

// Takes the controller through a real crash, a real window and a real https upload. One server,
// one set of certificates and one scratch folder serve the whole suite, and before each test the
// report folder, the remembered last report and the upload address are put back to a known state.
// A test crashes the peer program, gets a controller from showIfUnread and acts on it as the user
// would. The outcome is read from the scripted prompts, from the forms the server received and
// from whether the controller still exists once the events are drained.
QApplication& application() { return test::qtApp(); }

// Runs the event loop for 50 ms, then delivers deferred deletions explicitly: processEvents does
// not carry out a deleteLater that was posted outside a running event loop. Without the last call
// a QPointer could still be set although its object is due to go.
void drainEvents() {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 50) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Answers the window's questions from a script and records what it was told.
struct ScriptedPrompts : CrashReportPrompts {
  // Used up from the front, one answer for each question.
  std::deque<bool> continueAnswers;
  int askedForEmail = 0;
  int sent = 0;
  std::vector<std::string> failures;
  bool continueWithoutEmailAddress(QWidget*) override {
    ++askedForEmail;
    // An empty script answers false, which keeps the window open; front() must not be called on an
    // empty deque.
    bool answer = !continueAnswers.empty() && continueAnswers.front();
    if (!continueAnswers.empty()) continueAnswers.pop_front();
    return answer;
  }
  void showSent() override { ++sent; }
  void showSendFailure(QWidget*, const std::string& description) override { failures.push_back(description); }
};

class CrashReportControllerTest : public ::testing::Test {
 protected:
  // The folders are redirected before the application object is made and before settings are used.
  // The forked program inherits the same environment, so both processes look in the same scratch
  // folders.
  static void SetUpTestSuite() {
    scratch_ = new test::ScratchDir;
    ::setenv("XDG_DATA_HOME", (scratch_->path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch_->path() / "config").c_str(), 1);
    certs_ = new test::TestCertificates(test::TestCertificates::makeIn(scratch_->path()));
    auto peer = test::AgentHTTPSServer::start(*certs_);
    ASSERT_TRUE(peer) << peer.error().description();
    server_ = peer->release();
    application();
  }
  // Deletes in reverse order of creation, since the server was started with the certificates and
  // their files lie in the scratch folder. A server that never started is a null pointer, which
  // delete accepts.
  static void TearDownTestSuite() {
    delete server_;
    delete certs_;
    delete scratch_;
  }
  void SetUp() override {
    HTTPConnectionFactory::theFactory().setCAFile(certs_->caFile.string());
    HTTPTimeoutSetting::setOverrideForTesting(test::kPeerHTTPTimeoutSeconds);
    // Both traces of an earlier crash have to go, the report files and the key that remembers the
    // last report, or one test would decide what the next is offered.
    std::filesystem::remove_all(CrashReport::reportFolderPath());
    VOG_ASSERT_OK(
        UserDefaults::standardUserDefaults().removeObjectForKey(CrashReport::lastReportKeyForAppName("crashy")));
    useUploadPath("/upload");
  }
  // Certificate file and timeout are settings of the whole process, so they are cleared here for
  // whatever test runs next.
  void TearDown() override {
    HTTPConnectionFactory::theFactory().setCAFile(std::nullopt);
    HTTPTimeoutSetting::setOverrideForTesting(std::nullopt);
    drainEvents();
  }
  static void useUploadPath(const std::string& pathAndQuery) {
    VOG_ASSERT_OK(UserDefaults::standardUserDefaults().setString(server_->url(pathAndQuery), "CrashReportURL"));
  }
  // Runs the program that crashes on purpose, as "crashy".
  static void crashOnce() {
    // The child replaces itself with the peer program at once; it reaches _exit(127) only if execl
    // fails.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("ASAN_OPTIONS", "handle_segv=0", 1);
      ::execl(VOG_CRASH_TEST_PEER, VOG_CRASH_TEST_PEER, "crashy", "segv", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only an end by signal counts. A failed execl exits with 127, which is a normal exit, and is
    // caught here.
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  static test::ScratchDir* scratch_;
  static test::TestCertificates* certs_;
  static test::AgentHTTPSServer* server_;
};
test::ScratchDir* CrashReportControllerTest::scratch_ = nullptr;
test::TestCertificates* CrashReportControllerTest::certs_ = nullptr;
test::AgentHTTPSServer* CrashReportControllerTest::server_ = nullptr;

TEST_F(CrashReportControllerTest, OffersACrashOnceAndSendsItOnlyWhenAsked) {
  ScriptedPrompts prompts;
  EXPECT_EQ(CrashReportController::showIfUnread("crashy", "crashy (a test program)", &prompts), nullptr);

  crashOnce();
  // The server keeps its forms for the whole suite, so the test compares with this count and not
  // with zero.
  const size_t before = server_->forms().size();
  QPointer<CrashReportController> c = CrashReportController::showIfUnread("crashy", "crashy (a test program)", &prompts);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->window()->isVisible());
  EXPECT_EQ(c->crashReportText(), c->crashReport().contents());
  EXPECT_NE(c->crashReportText().find("SIGSEGV"), std::string::npos);
  EXPECT_EQ(c->window()->findChild<QPlainTextEdit*>()->font().pointSize(), 10);
  EXPECT_EQ(server_->forms().size(), before);  // showing uploads nothing

  // No address: "Go Back" keeps the window, "Continue" sends with the stand-in.
  prompts.continueAnswers = {false, true};
  c->sendCrashReport();
  EXPECT_EQ(prompts.askedForEmail, 1);
  EXPECT_EQ(server_->forms().size(), before);
  EXPECT_TRUE(c->window()->isVisible());
  // Connected before the second send, because the checks right after it expect the signal to have
  // come during the call.
  bool doneSignal = false;
  QObject::connect(c.data(), &CrashReportController::done, [&] { doneSignal = true; });
  c->setComments("while idle");
  c->sendCrashReport();
  EXPECT_EQ(prompts.askedForEmail, 2);
  EXPECT_EQ(prompts.sent, 1);
  EXPECT_TRUE(doneSignal);
  // A fatal check, so that back() below is not called on a list lacking the new form.
  ASSERT_EQ(server_->forms(before + 1).size(), before + 1);
  const auto form = server_->forms().back();
  EXPECT_EQ(form["fields"]["emailAddress"], std::string(CrashReport::kPlaceholderEmailAddress));
  EXPECT_EQ(form["fields"]["comment"], "while idle");
  EXPECT_NE(form["fields"]["log"].get<std::string>().find("Signal: 11 (SIGSEGV)"), std::string::npos);
  // The controller is deleted through the event queue, so the QPointer is looked at only after
  // draining.
  drainEvents();
  EXPECT_TRUE(c.isNull());  // the controller went away by itself

  // The next launch offers nothing.
  EXPECT_EQ(CrashReportController::showIfUnread("crashy", "crashy", &prompts), nullptr);
}

TEST_F(CrashReportControllerTest, AFailedSendKeepsTheReportAndLaterOrDiscardDecideWhatIsOfferedNext) {
  ScriptedPrompts prompts;
  crashOnce();
  // Set after the crash and before the window opens; the query makes the test server refuse the
  // upload with 503.
  useUploadPath("/upload?code=503");
  QPointer<CrashReportController> c = CrashReportController::showIfUnread("crashy", "crashy", &prompts);
  ASSERT_TRUE(c);
  // With an address given there is nothing to ask, so askedForEmail stays 0.
  c->setEmailAddress("me@example.test");
  c->sendCrashReport();
  EXPECT_EQ(prompts.askedForEmail, 0);
  ASSERT_EQ(prompts.failures.size(), 1u);
  EXPECT_TRUE(c->window()->isVisible());
  EXPECT_EQ(prompts.sent, 0);

  // Later: still unread at the next launch.
  c->remindMeLater();
  drainEvents();
  EXPECT_TRUE(c.isNull());
  c = CrashReportController::showIfUnread("crashy", "crashy", &prompts);
  ASSERT_TRUE(c);

  // Discard: never offered again, and nothing was sent.
  const size_t before = server_->forms().size();
  c->discard();
  drainEvents();
  EXPECT_EQ(server_->forms().size(), before);
  EXPECT_EQ(CrashReportController::showIfUnread("crashy", "crashy", &prompts), nullptr);
}

}  // namespace
}  // namespace vog
