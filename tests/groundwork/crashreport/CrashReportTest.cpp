// Crash reports from end to end: a program that crashes on purpose leaves a
// report through the crash handler, the search offers the newest unread one
// once, and the upload arrives at a local https server as a multipart form.
#include "groundwork/crashreport/CrashReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/http/HTTPTimeoutSetting.h"
#include "groundwork/shared/CrashHandler.h"
#include "groundwork/shared/UserLibrary.h"
#include "groundwork/settings/UserDefaults.h"
#include "support/AgentHTTPSServer.h"
#include "support/PeerTimeouts.h"
#include "support/ResultAssertions.h"
#include "support/TestCertificates.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

class CrashReportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before the first use of the user defaults, which fixes their path.
    scratch_ = new test::ScratchDir;
    ::setenv("XDG_DATA_HOME", (scratch_->path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch_->path() / "config").c_str(), 1);
    HTTPTimeoutSetting::setOverrideForTesting(test::kPeerHTTPTimeoutSeconds);
  }
  static void TearDownTestSuite() {
    HTTPTimeoutSetting::setOverrideForTesting(std::nullopt);
    delete scratch_;
  }
  void SetUp() override {
    fs::remove_all(CrashReport::reportFolderPath());
    for (const char* app : {"alpha", "beta", "crashy"})
      (void)UserDefaults::standardUserDefaults().removeObjectForKey(CrashReport::lastReportKeyForAppName(app));
  }

  static fs::path folder() { return CrashReport::reportFolderPath(); }

  // Writes a report file whose modification time is `secondsFromNow` away.
  static fs::path writeReport(const std::string& name, const std::string& text, double secondsFromNow) {
    fs::create_directories(folder());
    fs::path p = folder() / name;
    std::ofstream(p) << text;
    const double t = Date::now().timeIntervalSince1970() + secondsFromNow;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p;
  }

  static test::ScratchDir* scratch_;
};
test::ScratchDir* CrashReportTest::scratch_ = nullptr;

// Runs the program directly, to see how it ended.
int runAndGetSignal(const std::string& app, const std::string& how) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("ASAN_OPTIONS", "handle_segv=0:handle_abort=0:handle_sigfpe=0:handle_sigbus=0", 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::execl(VOG_CRASH_TEST_PEER, VOG_CRASH_TEST_PEER, app.c_str(), how.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST_F(CrashReportTest, TheCrashHandlerWritesAPrivateReportAndEndsTheProcessWithTheSignal) {
  const struct {
    const char* how;
    int signal;
    const char* line;
  } cases[] = {
      {"segv", SIGSEGV, "Signal: 11 (SIGSEGV)"},
      {"abort", SIGABRT, "Signal: 6 (SIGABRT)"},
      {"fpe", SIGFPE, "Signal: 8 (SIGFPE)"},
      {"bus", SIGBUS, "Signal: 7 (SIGBUS)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    fs::remove_all(folder());
    EXPECT_EQ(runAndGetSignal("crashy", c.how), c.signal);

    std::vector<fs::path> reports;
    for (const auto& e : fs::directory_iterator(folder())) reports.push_back(e.path());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(std::regex_match(reports[0].filename().string(),
                                 std::regex(R"(crashy_\d{4}-\d\d-\d\d-\d{6}_\d+\.crash)")))
        << reports[0];
    struct stat st;
    ASSERT_EQ(::stat(reports[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::ifstream in(reports[0]);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Process: crashy ["), std::string::npos) << text;
    EXPECT_NE(text.find("Version: 9.8.7\n"), std::string::npos) << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(Date/Time \(UTC\): 20\d\d-)"))) << text;
    // The frames below the handler: at least the crashing program's own.
    const auto trace = text.find("Backtrace:\n");
    ASSERT_NE(trace, std::string::npos);
    EXPECT_NE(text.find("crash_test_peer", trace), std::string::npos) << text;
  }
}

TEST_F(CrashReportTest, TheHandlersFoldersArePrivateAndNoPlantedLinkIsFollowed) {
  auto modeOf = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const fs::path library = UserLibrary::vogUserLibraryPath();
  // Made afresh: the data folder and the report folder are the user's alone.
  fs::remove_all(library);
  EXPECT_EQ(runAndGetSignal("crashy", "segv"), SIGSEGV);
  EXPECT_EQ(modeOf(library), fs::perms(0700));
  EXPECT_EQ(modeOf(folder()), fs::perms(0700));
  EXPECT_FALSE(fs::is_empty(folder()));

  // A link in place of either folder (as a user could plant for root, which
  // runs with the user's home): what it names keeps its mode and gets no report.
  for (const fs::path& planted : {folder(), library}) {
    SCOPED_TRACE(planted.string());
    fs::remove_all(library);
    fs::create_directories(planted.parent_path());
    const fs::path victim = scratch_->path() / "victim";
    fs::remove_all(victim);
    fs::create_directory(victim);
    fs::permissions(victim, fs::perms(0755));
    fs::create_symlink(victim, planted);
    // The handler refuses to install (the peer then ends by itself instead of crashing).
    EXPECT_EQ(runAndGetSignal("crashy", "segv"), 0);
    EXPECT_EQ(modeOf(victim), fs::perms(0755));
    EXPECT_TRUE(fs::is_empty(victim));
    EXPECT_TRUE(fs::is_symlink(planted));
  }
  fs::remove_all(library);
}

TEST_F(CrashReportTest, OffersOnlyTheNewestUnreadReportOfTheApplication) {
  // No folder at all: nothing, and silently.
  auto none = CrashReport::unreadCrashReportOrError("alpha");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().isErrorWithDomain(kUnixErrorDomain, ENOENT)) << none.error().description();
  EXPECT_FALSE(CrashReport::unreadCrashReportWithAppName("alpha"));

  writeReport("alpha_1.crash", "first", -300);
  writeReport("alpha_2.crash", "second", -200);
  writeReport("alpha_3.txt", "not a report", -10);
  writeReport("alphabet_1.crash", "another program", -10);
  writeReport("beta_1.crash", "beta's", -250);
  auto r = CrashReport::unreadCrashReportWithAppName("alpha");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->contents(), "second");
  EXPECT_EQ(fs::path(r->path()).filename(), "alpha_2.crash");

  // Dealing with it marks every report of the application, and only of it.
  CrashReport::markCrashReportsAsReadForAppName("alpha");
  auto gone = CrashReport::unreadCrashReportOrError("alpha");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().isErrorWithDomain(CrashReport::errorDomain(), ErrorCode::NotFound));
  EXPECT_EQ(gone.error().description(), "no unread crash report found for alpha");
  auto beta = CrashReport::unreadCrashReportWithAppName("beta");
  ASSERT_TRUE(beta);
  EXPECT_EQ(beta->contents(), "beta's");

  // A report written after the mark is offered, also within a minute of it.
  writeReport("alpha_4.crash", "after the mark", 1);
  auto later = CrashReport::unreadCrashReportWithAppName("alpha");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->contents(), "after the mark");
  EXPECT_GT(CrashReport::lastCrashReportIntervalForAppName("alpha").timeIntervalSince1970(), 1.7e9);
  EXPECT_EQ(CrashReport::lastCrashReportIntervalForAppName("nobody").millisSince1970(), 0);
}

TEST_F(CrashReportTest, AnOversizedReportIsReadOnlyUpToTheLimit) {
  writeReport("alpha_big.crash", std::string(CrashReport::kMaximumReportLength + 5000, 'x'), -5);
  auto r = CrashReport::unreadCrashReportWithAppName("alpha");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->contents().size(), CrashReport::kMaximumReportLength);
}

class CrashReportUploadTest : public CrashReportTest {
 protected:
  static void SetUpTestSuite() {
    CrashReportTest::SetUpTestSuite();
    certs_ = new test::TestCertificates(test::TestCertificates::makeIn(scratch_->path()));
    auto peer = test::AgentHTTPSServer::start(*certs_);
    ASSERT_TRUE(peer) << peer.error().description();
    server_ = peer->release();
    HTTPConnectionFactory::theFactory().setCAFile(certs_->caFile.string());
  }
  static void TearDownTestSuite() {
    HTTPConnectionFactory::theFactory().setCAFile(std::nullopt);
    delete server_;
    delete certs_;
    CrashReportTest::TearDownTestSuite();
  }
  static std::string url(const std::string& pathAndQuery) {
    return server_->url(pathAndQuery);
  }
  static test::TestCertificates* certs_;
  static test::AgentHTTPSServer* server_;
};
test::TestCertificates* CrashReportUploadTest::certs_ = nullptr;
test::AgentHTTPSServer* CrashReportUploadTest::server_ = nullptr;

TEST_F(CrashReportUploadTest, ACrashIsOfferedOnceAndUploadedAsAMultipartForm) {
  EXPECT_EQ(runAndGetSignal("crashy", "segv"), SIGSEGV);
  auto report = CrashReport::unreadCrashReportWithAppName("crashy");
  ASSERT_TRUE(report);
  EXPECT_NE(report->contents().find("SIGSEGV"), std::string::npos);

  const size_t before = server_->forms().size();
  auto sent = report->sendWithComments(url("/upload"), "it \"crashed\"\r\nwhile idle", "user@example.test");
  ASSERT_TRUE(sent) << sent.error().description();
  CrashReport::markCrashReportsAsReadForAppName("crashy");
  auto got = server_->forms(before + 1);
  ASSERT_EQ(got.size(), before + 1);
  const auto& form = got.back();
  EXPECT_TRUE(form["content_type"].get<std::string>().starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(form["fields"]["emailAddress"], "user@example.test");
  EXPECT_EQ(form["fields"]["comment"], "it \"crashed\"\r\nwhile idle");
  EXPECT_EQ(form["fields"]["log"], report->contents());

  // The next launch finds nothing to offer.
  EXPECT_FALSE(CrashReport::unreadCrashReportWithAppName("crashy"));
}

TEST_F(CrashReportUploadTest, EmptyFieldsGetTheirStandInsAndFailuresAreReported) {
  CrashReport report("/x/alpha_1.crash", "the log\n");
  const size_t first = server_->forms().size();
  VOG_ASSERT_OK(report.sendWithComments(url("/upload"), "", ""));
  const auto form = server_->forms(first + 1).back();
  EXPECT_EQ(form["fields"]["emailAddress"], std::string(CrashReport::kPlaceholderEmailAddress));
  EXPECT_EQ(form["fields"]["comment"], "no comment given");
  EXPECT_EQ(form["fields"]["log"], "the log\n");

  // A server error is no success: the report stays unread for another try.
  auto refused = report.sendWithComments(url("/upload?code=500"), "c", "e@example.test");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().domain(), CrashReport::errorDomain());

  // Never in the clear: nothing is sent to an http address.
  const size_t before = server_->forms(first + 2).size();
  auto plain = report.sendWithComments("http://127.0.0.1:" + std::to_string(server_->port()) + "/upload", "c", "e");
  ASSERT_FALSE(plain);
  EXPECT_EQ(server_->forms().size(), before);

  // The default address comes from the user default.
  VOG_ASSERT_OK(UserDefaults::standardUserDefaults().setString(url("/upload"), "CrashReportURL"));
  EXPECT_EQ(CrashReport::postURL(), url("/upload"));
  VOG_ASSERT_OK(report.sendWithComments("x", ""));
  EXPECT_EQ(server_->forms(before + 1).back()["fields"]["comment"], "x");
  VOG_ASSERT_OK(UserDefaults::standardUserDefaults().removeObjectForKey("CrashReportURL"));
  EXPECT_TRUE(CrashReport::postURL().starts_with("https://"));
}

}  // namespace
}  // namespace vog
