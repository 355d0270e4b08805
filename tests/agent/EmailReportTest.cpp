// The e-mail report: its HTML, its checks, and sending to a local SMTP server
// (aiosmtpd) with and without STARTTLS.
#include "agent/EmailReport.h"

#include <chrono>
#include <thread>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/AppConfig.h"
#include "destinations/EndpointURL.h"
#include "destinations/Target.h"
#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/http/HTTPTimeoutSetting.h"
#include "groundwork/shared/Log.h"
#include "support/PeerProcess.h"
#include "support/PeerTimeouts.h"
#include "support/ResultAssertions.h"
#include "support/TestCertificates.h"
#include "repository/Bucket.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

using Folders = std::vector<EmailReportFolder>;
// These two openings are compared byte for byte with what htmlBody produces, so a change to the
// cell styling there has to be repeated here. kValue also opens a strong element, which row()
// closes.
const std::string kLabel = "<td style=\"text-align: right; padding: 5px\">";
const std::string kValue = "<td style=\"padding: 5px\"><strong>";

// Inserts both strings as they are, without escaping. An expectation for a value with special
// characters must therefore pass the escaped form, such as "S3 &lt;bucket&gt;", and the label has
// to bring its own colon.
std::string row(const std::string& label, const std::string& value) {
  return "<tr>" + kLabel + label + "</td>" + kValue + value + "</strong></td></tr>";
}

// Compares whole documents rather than fragments, so the order of the sections, the spacer
// paragraphs and the absence of a section are all checked.
TEST(EmailReportBodyTest, FollowsTheJobAndFolderResults) {
  const Folders two = {{"U1", "Documents"}, {"U2", "Photos"}};
  // Folder errors are keyed by bucket UUID, not by folder name: "U2" has to lead to the row
  // labelled "Photos:".
  const std::map<std::string, std::string> photosFailed = {{"U2", "disk gone"}};
  const std::string head = "<html><body><table>" + row("Computer:", "mac") + row("Target:", "s3 bucket") +
                           "</table><p>&nbsp;</p>";
  const struct {
    const char* name;
    // A missing list and an empty one are separate inputs with the same outcome: neither gives a
    // "Backup result:" heading or a second table. A job error is still shown with an empty list,
    // as the last case has it.
    std::optional<Folders> folders;
    // The job error decides what a folder without an error of its own may claim. With none, or
    // with CommitterErrorDomain -27, Documents reads "Success", because the failures are told per
    // folder. With S3ErrorDomain -1 the job itself broke off, so Documents gets a label cell and
    // no verdict, while Photos keeps "disk gone".
    std::optional<Error> jobError;
    std::map<std::string, std::string> folderErrors;
    std::string expected;
  } cases[] = {
      {"all good", two, std::nullopt, {},
       head + "<p>Backup result:</p><table>" + row("Documents:", "Success") + row("Photos:", "Success") +
           "</table></body></html>"},
      {"only folder failures (-27): no error paragraph", two, Error("CommitterErrorDomain", -27, "1 folder failed"),
       photosFailed,
       head + "<p>Backup result:</p><table>" + row("Documents:", "Success") + row("Photos:", "disk gone") +
           "</table></body></html>"},
      {"job error: the good folder has no value cell", two, Error("S3ErrorDomain", -1, "access denied"), photosFailed,
       head + "<p>Error: <strong>access denied</strong></p><p>&nbsp;</p><p>Backup result:</p><table><tr>" + kLabel +
           "Documents:</td></tr>" + row("Photos:", "disk gone") + "</table></body></html>"},
      {"no folder list", std::nullopt, std::nullopt, {}, head + "</body></html>"},
      {"empty folder list", Folders{}, Error("X", 5, "failed"), {},
       head + "<p>Error: <strong>failed</strong></p><p>&nbsp;</p></body></html>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EmailReport::htmlBody("mac", "s3 bucket", c.folders, c.jobError, c.folderErrors), c.expected) << c.name;
}

// Covers the five places where outside text enters the HTML: computer name, target, folder name,
// job error and folder error. Folder U2 has a harmless name and no error, so the list also holds
// an ordinary row.
TEST(EmailReportBodyTest, EscapesEveryValue) {
  const std::string html = EmailReport::htmlBody(
      "Bob's <Mac>", "sftp://h/\"x\"", Folders{{"U1", "<script>&\""}, {"U2", "ok"}},
      Error("D", 1, "bad <b>thing</b> & more"), {{"U1", "can't read </td><td>x"}});
  // The absence checks alone would also pass if the values were dropped, so the checks below them
  // look for the escaped text in its proper cell.
  EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
  EXPECT_NE(html.find(row("Computer:", "Bob&#39;s &lt;Mac&gt;")), std::string::npos) << html;
  EXPECT_NE(html.find(row("Target:", "sftp://h/&quot;x&quot;")), std::string::npos) << html;
  // The apostrophe, quote, angle brackets and ampersand must each be replaced exactly once. If the
  // ampersand were replaced after the brackets, "<b>" would end up as "&amp;lt;b&amp;gt;" and this
  // search would fail.
  EXPECT_NE(html.find("<strong>bad &lt;b&gt;thing&lt;/b&gt; &amp; more</strong>"), std::string::npos) << html;
  // Left unescaped, this folder error would close its own cell and open another, shifting the
  // table. The folder name is tested as a label here, with the colon added after the escaped text.
  EXPECT_NE(html.find(row("&lt;script&gt;&amp;&quot;:", "can&#39;t read &lt;/td&gt;&lt;td&gt;x")), std::string::npos)
      << html;
}

// Every log line, for the checks that only log.
std::mutex gReportLogMutex;
// Shared by the whole test program and guarded by gReportLogMutex, since a log line may come from
// a thread other than the one running the test. SetUp empties it so that a search can't match a
// line from an earlier test.
std::vector<std::string> gReportLogLines;
void collectReportLog(const std::string& line) {
  std::lock_guard lock(gReportLogMutex);
  gReportLogLines.push_back(line);
}

// Runs two SMTP servers for the whole suite, one with a certificate and a login and one with
// neither. Because their output accumulates over the tests, a test on the plain server has to
// compare counts from before and after its own send, not absolute numbers.
class EmailReportTest : public ::testing::Test {
 protected:
  // The scratch directory and the certificates are made before the early return because SetUp
  // reads certs_->caFile for every test, including those that need no server.
  static void SetUpTestSuite() {
    scratch_ = new test::ScratchDir;
    certs_ = new test::TestCertificates(test::TestCertificates::makeIn(scratch_->path()));
    // The shell merges stderr into the output and then prints the exit status, so the result is
    // "0\n" only if the import succeeded silently. A failed import, or one that prints a warning,
    // leaves tls_ and plain_ null, and the tests that need a server check for that.
    if (::access("/usr/bin/python3", X_OK) != 0 ||
        test::runCommand("/usr/bin/python3 -c 'import aiosmtpd' 2>&1; echo $?") != "0\n")
      return;  // the tests that need the server skip
    // The user name and password here must agree with settingsFor(), which fills in "reporter",
    // and with the password callbacks of the tests that log in.
    tls_ = start({"--cert", certs_->serverCert.string(), "--key", certs_->serverKey.string(), "--user", "reporter",
                  "--password", "s3cret pass"});
    plain_ = start({});
  }
  // The servers go first, as they were given a certificate, a key and a stderr file inside the
  // scratch directory, which goes last. Deleting a null server pointer does nothing, so this also
  // holds when none was started.
  static void TearDownTestSuite() {
    delete tls_;
    delete plain_;
    delete certs_;
    delete scratch_;
  }
  // Returns a raw pointer that the caller owns, freed in TearDownTestSuite. A failed start throws
  // because the ASSERT macros can't be used in a function that returns a value.
  static test::PeerProcess* start(std::vector<std::string> args) {
    test::PeerOptions o;
    o.argv = {"/usr/bin/python3", (test::supportDir() / "smtp_test_server.py").string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.stderrFile = scratch_->path() / "smtp-server.err";  // refused handshakes print tracebacks
    auto peer = test::PeerProcess::startWithReadyLine(o);
    if (!peer) throw std::runtime_error(peer.error().description());
    return peer->release();
  }
  // Sets process-wide state: log level, log sink, HTTP timeout and CA file. Trusting the test CA
  // is what lets a STARTTLS handshake with tls_ succeed; a test that needs the opposite clears the
  // CA file itself.
  void SetUp() override {
    previousLevel_ = currentLogLevel();
    setLogLevel(LOG_LEVEL_DETAIL);
    setLogSinkForTesting(collectReportLog);
    {
      std::lock_guard lock(gReportLogMutex);
      gReportLogLines.clear();
    }
    HTTPTimeoutSetting::setOverrideForTesting(test::kPeerHTTPTimeoutSeconds);
    HTTPConnectionFactory::theFactory().setCAFile(certs_->caFile.string());
  }
  // Undoes each global that SetUp changed, since other tests in the same program share them. A
  // negative saved level is not handed back as it is, because the cast to unsigned would turn it
  // into a huge number; LOG_LEVEL_INFO is used in its place.
  void TearDown() override {
    setLogSinkForTesting(nullptr);
    setLogLevel(static_cast<std::uint32_t>(previousLevel_ < 0 ? LOG_LEVEL_INFO : previousLevel_));
    HTTPTimeoutSetting::setOverrideForTesting(std::nullopt);
    HTTPConnectionFactory::theFactory().setCAFile(std::nullopt);
  }
  // Returns a copy made under the lock, so callers can loop over it while other threads go on
  // logging.
  static std::vector<std::string> lines() {
    std::lock_guard lock(gReportLogMutex);
    return gReportLogLines;
  }
  static bool logged(const std::string& text) {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // A null server means the test expects no connection, and port 25 merely fills the field so that
  // the port check passes. With auth 0 the username stays empty; any other value makes the report
  // need a username and a password.
  static EmailSettings settingsFor(const test::PeerProcess* server, bool tls, std::int64_t auth) {
    EmailSettings s;
    s.emailFromAddress = "vog@example.test";
    s.emailToAddress = "owner@example.test";
    s.emailSubject = "Backup report";
    s.emailSMTPHostname = "localhost";
    s.emailSMTPPort = server ? server->port() : 25;
    s.emailUseTLS = tls;
    s.emailAuthenticationType = auth;
    s.emailUsername = auth ? "reporter" : "";
    return s;
  }
  // The messages the server has logged, at least `atLeast` of them when they
  // arrive within the wait of PeerProcess::outputLinesWithPrefix (the sender
  // may have finished before the server's output is read).
  static std::vector<nlohmann::json> messages(const test::PeerProcess* server, std::size_t atLeast = 0) {
    // Each line holds one JSON object after the prefix. With the default of 0 this is a snapshot
    // of what has arrived so far, suited to a "before" count; after a send, pass the expected
    // total so that the call waits for it.
    std::vector<nlohmann::json> out;
    for (const auto& line : server->outputLinesWithPrefix("MESSAGE ", atLeast)) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Counts the lines that are exactly "EHLO" in all of the server's output so far. A client greets
  // before it does anything else, so an unchanged count shows that no SMTP session was begun,
  // which is more than the absence of a message would show.
  static size_t greetings(const test::PeerProcess* server) {
    size_t n = 0;
    std::istringstream in(server->output());
    for (std::string line; std::getline(in, line);) n += line == "EHLO";
    return n;
  }
  // Sends a report and waits for its completion; nullopt when it was sent.
  static std::optional<Error> sendAndWait(EmailReport& report, const Folders& folders,
                                          const std::map<std::string, std::string>& folderErrors = {}) {
    // The completion may run on another thread, so its result is handed over through a promise.
    // The code tells three failures apart: -1 when the report declined to start, -2 when no
    // completion came within 30 seconds, and otherwise the error of the send itself.
    std::promise<std::optional<Error>> done;
    auto outcome = done.get_future();
    if (!report.sendEmailWithTarget("test-mac", "S3 <bucket>", folders, std::nullopt, folderErrors,
                                    [&done](const std::optional<Error>& e) { done.set_value(e); }))
      return Error("test", -1, "no send started");
    if (outcome.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      return Error("test", -2, "no completion");
    return outcome.get();
  }

  // Plain pointers, because the suite creates and deletes them at fixed points rather than at
  // program start and exit. tls_ and plain_ are set together or both stay null.
  static test::ScratchDir* scratch_;
  static test::TestCertificates* certs_;
  static test::PeerProcess* tls_;
  static test::PeerProcess* plain_;
  std::int32_t previousLevel_ = 0;
};
test::ScratchDir* EmailReportTest::scratch_ = nullptr;
test::TestCertificates* EmailReportTest::certs_ = nullptr;
test::PeerProcess* EmailReportTest::tls_ = nullptr;
test::PeerProcess* EmailReportTest::plain_ = nullptr;

// Starts from settings that are complete, with TLS and authentication on, and spoils one thing per
// case. That way the logged reason can be tied to that one change.
TEST_F(EmailReportTest, MissingOrUnsafeSettingsSendNothing) {
  const struct {
    const char* name;
    // Applied to a fresh copy of the settings, so cases don't influence one another. The password
    // is kept apart because EmailReport asks for it through a callback instead of reading it from
    // EmailSettings.
    std::function<void(EmailSettings&)> change;
    std::string password;
    const char* logLine;
  } cases[] = {
      {"hostname", [](EmailSettings& s) { s.emailSMTPHostname = ""; }, "pw", "missing SMTP hostname"},
      {"port", [](EmailSettings& s) { s.emailSMTPPort = 0; }, "pw", "missing SMTP port"},
      {"username", [](EmailSettings& s) { s.emailUsername = ""; }, "pw", "missing email username"},
      {"password", [](EmailSettings& s) { s.emailAuthenticationType = 2; }, "", "missing email password"},
      {"from", [](EmailSettings& s) { s.emailFromAddress = ""; }, "pw", "missing email from address"},
      {"to", [](EmailSettings& s) { s.emailToAddress = ""; }, "pw", "missing email to address"},
      {"subject", [](EmailSettings& s) { s.emailSubject = ""; }, "pw", "missing email subject"},
      {"subject with a line break", [](EmailSettings& s) { s.emailSubject = "Hi\r\nBcc: victim@example.test"; },
       "pw", "the email subject must not contain a line break"},
      {"recipient with a line break", [](EmailSettings& s) { s.emailToAddress = "a@example.test\nX: y"; }, "pw",
       "invalid email address"},
      {"password over a plain connection", [](EmailSettings& s) { s.emailUseTLS = false; }, "pw",
       "only sent over TLS"},
  };
  // The log is emptied for each case; otherwise a message from an earlier case could satisfy the
  // search of a later one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(gReportLogMutex);
      gReportLogLines.clear();
    }
    EmailSettings s = settingsFor(nullptr, true, 3);
    c.change(s);
    EmailReport report(s, [&] { return c.password; });
    // A false return means that no send was started, so there is no completion to wait for and the
    // log is the place where the reason can be seen.
    EXPECT_FALSE(report.sendEmailWithTarget("mac", "dest", Folders{{"U", "F"}}, std::nullopt, {}));
    EXPECT_TRUE(logged(std::string("ERROR")) && logged(c.logLine)) << c.logLine;
  }
}

TEST_F(EmailReportTest, ErrorsOnlySendsNothingForACleanJob) {
  EmailSettings s = settingsFor(nullptr, true, 0);
  s.emailErrorsOnly = true;
  EmailReport report(s, [] { return std::string(); });
  EXPECT_FALSE(report.sendEmailWithTarget("mac", "dest", Folders{{"U", "F"}}, std::nullopt, {}));
  EXPECT_TRUE(logged("no errors; not sending email"));
  // The line "no errors; not sending email" also ends in "sending email". The bracket and two
  // spaces in the pattern match the end of the log prefix, so just a line whose whole message is
  // "sending email" fails the check.
  for (const auto& l : lines()) EXPECT_FALSE(l.ends_with("]  sending email")) << l;
}

TEST_F(EmailReportTest, APasswordOverAPlainConnectionNeverReachesTheServer) {
  if (!plain_) VOG_SKIP_FOR_MISSING_PEER("python3-aiosmtpd is not installed");
  // Taken before the report is made, as other tests may already have talked to this server.
  const size_t before = greetings(plain_);
  EmailReport report(settingsFor(plain_, false, 3), [] { return std::string("s3cret pass"); });
  EXPECT_FALSE(report.sendEmailWithTarget("mac", "dest", Folders{{"U", "F"}}, std::nullopt, {}));
  EXPECT_TRUE(logged("only sent over TLS"));
  // Gives a connection, had one been opened, time to show up in the server's output; without the
  // wait the count below could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(greetings(plain_), before);
  for (const auto& l : lines()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST_F(EmailReportTest, SendsTheReportOverSTARTTLSWithLogin) {
  if (!tls_) VOG_SKIP_FOR_MISSING_PEER("python3-aiosmtpd is not installed");
  EmailSettings s = settingsFor(tls_, true, 3);
  // The subject holds a UTF-8 check mark and double quotes, neither of which may be lost in the
  // header encoding: the server must report the same bytes back.
  s.emailSubject = "Vog report \xE2\x9C\x93 for \"Bob\"";
  EmailReport report(s, [] { return std::string("s3cret pass"); });
  auto error = sendAndWait(report, {{"U1", "<script>&\""}, {"U2", "Photos"}}, {{"U2", "read error <5>"}});
  ASSERT_FALSE(error) << error->description();
  EXPECT_TRUE(logged("sent email"));

  auto got = messages(tls_, 1);
  // An exact count works because this is the one test that gets a message through to tls_; the
  // others that use it expect a refusal. A new test that delivers to tls_ would have to turn this
  // into a before and after comparison.
  ASSERT_EQ(got.size(), 1u);
  const auto& m = got[0];
  // Shows that the message came over the encrypted connection, and the next check that the login
  // took place, not merely that both were configured.
  EXPECT_TRUE(m["tls"].get<bool>());
  EXPECT_EQ(m["login"], "reporter");
  EXPECT_EQ(m["mail_from"], "vog@example.test");
  EXPECT_EQ(m["rcpt_tos"], nlohmann::json::array({"owner@example.test"}));
  EXPECT_EQ(m["headers"]["From"], "vog@example.test");
  EXPECT_EQ(m["headers"]["To"], "owner@example.test");
  EXPECT_EQ(m["headers"]["Subject"], s.emailSubject);
  EXPECT_EQ(m["headers"]["MIME-Version"], "1.0");
  EXPECT_EQ(m["headers"]["Content-Type"], "text/html; charset=UTF-8");
  EXPECT_FALSE(m["headers"]["Date"].get<std::string>().empty());
  EXPECT_FALSE(m["headers"]["Message-ID"].get<std::string>().empty());
  const std::string html = m["html"];
  EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
  EXPECT_NE(html.find(row("&lt;script&gt;&amp;&quot;:", "Success")), std::string::npos) << html;
  EXPECT_NE(html.find(row("Photos:", "read error &lt;5&gt;")), std::string::npos) << html;
  EXPECT_NE(html.find(row("Target:", "S3 &lt;bucket&gt;")), std::string::npos) << html;
}

TEST_F(EmailReportTest, AJobReportTakesTheAgentSettingsAndTheJobsFolders) {
  if (!plain_) VOG_SKIP_FOR_MISSING_PEER("python3-aiosmtpd is not installed");
  AppConfig config((scratch_->path() / "job-report" / "app_config.plist").string());
  // Keeps the setters below from writing the configuration to disk; the test needs just the values
  // in memory.
  config.setAutosave(false);
  config.setEmailErrorsOnly(true);
  config.setEmailFromAddress("agent@example.test");
  config.setEmailToAddress("admin@example.test");
  config.setEmailSubject("Job report");
  config.setEmailSMTPHostname("localhost");
  config.setEmailSMTPPort(plain_->port());
  const EmailSettings s = EmailReport::settingsOf(config);
  EXPECT_TRUE(s.emailErrorsOnly);
  // TLS and authentication were not set above, so these two checks pin the defaults that
  // settingsOf passes on. The send below relies on them, since plain_ was started without a
  // certificate or a login.
  EXPECT_FALSE(s.emailUseTLS);
  EXPECT_EQ(s.emailAuthenticationType, 0);

  auto url = EndpointURL::createWithString("s3://bucket.example.test/vog");
  VOG_ASSERT_OK(url);
  const Target target("8B000000-0000-4000-8000-000000000008", *url, TargetSchedule(), false);
  const std::vector<Bucket> buckets = {Bucket(target, "U1", "Documents", "C1", "/home/u/Documents", "/", StorageType::S3),
                                       Bucket(target, "U2", "Photos", "C1", "/home/u/Photos", "/", StorageType::S3)};
  const Folders folders = EmailReport::foldersOf(buckets);
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[1].bucketUUID, "U2");
  EXPECT_EQ(folders[1].bucketName, "Photos");

  // Errors only: the folder error of the job is what makes it go out.
  EmailReport report(s, {});
  // The empty password callback in the report above is enough here because authentication type 0
  // needs no password.
  const std::size_t before = messages(plain_).size();
  auto error = sendAndWait(report, folders, {{"U2", "disk gone"}});
  ASSERT_FALSE(error) << error->description();
  auto got = messages(plain_, before + 1);
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_EQ(got.back()["mail_from"], "agent@example.test");
  EXPECT_EQ(got.back()["headers"]["Subject"], "Job report");
  const std::string html = got.back()["html"];
  // Both rows are searched for as one string, which also checks that the folders keep the order of
  // the buckets.
  EXPECT_NE(html.find(row("Documents:", "Success") + row("Photos:", "disk gone")), std::string::npos) << html;
}

TEST_F(EmailReportTest, TLSIsRequiredNotTriedAndFailuresAreLogged) {
  if (!tls_) VOG_SKIP_FOR_MISSING_PEER("python3-aiosmtpd is not installed");
  {  // Without authentication a plain server is fine: nothing secret goes out.
    EmailReport report(settingsFor(plain_, false, 0), [] { return std::string(); });
    const size_t before = messages(plain_).size();
    auto error = sendAndWait(report, {{"U", "F"}});
    ASSERT_FALSE(error) << error->description();
    ASSERT_EQ(messages(plain_, before + 1).size(), before + 1);
    EXPECT_FALSE(messages(plain_).back()["tls"].get<bool>());
  }
  {  // A server that offers no STARTTLS gets no message when TLS is asked for.
    EmailReport report(settingsFor(plain_, true, 0), [] { return std::string(); });
    const size_t before = messages(plain_).size();
    auto error = sendAndWait(report, {{"U", "F"}});
    ASSERT_TRUE(error);
    // The error alone would not prove that the mail was held back; the unchanged count shows that
    // the sender did not fall back to an unencrypted delivery.
    EXPECT_EQ(messages(plain_).size(), before);
    EXPECT_TRUE(logged("failed to send email: "));
  }
  {  // A server certificate from an unknown authority is refused.
    // Drops the test CA that SetUp installed, which leaves the server's certificate without a
    // known issuer. The password is the right one, so the refusal can't come from the login.
    HTTPConnectionFactory::theFactory().setCAFile(std::nullopt);
    EmailReport report(settingsFor(tls_, true, 3), [] { return std::string("s3cret pass"); });
    const size_t before = messages(tls_).size();
    auto error = sendAndWait(report, {{"U", "F"}});
    ASSERT_TRUE(error);
    EXPECT_EQ(messages(tls_).size(), before);
  }
  {  // A wrong password is the server's refusal, logged.
    EmailReport report(settingsFor(tls_, true, 3), [] { return std::string("wrong"); });
    // The block above removed the CA file. It must be back before the send, or the handshake would
    // fail first and the login would not be reached.
    HTTPConnectionFactory::theFactory().setCAFile(certs_->caFile.string());
    auto error = sendAndWait(report, {{"U", "F"}});
    ASSERT_TRUE(error);
    // 535 is the SMTP reply for rejected credentials, so finding it shows that the failure came
    // from the login and not from the connection or the certificate. The rejected password must
    // not appear in the log either.
    EXPECT_NE(error->description().find("535"), std::string::npos) << error->description();
    for (const auto& l : lines()) EXPECT_EQ(l.find("wrong"), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace vog
