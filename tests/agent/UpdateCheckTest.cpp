// The update check against a local https feed server that trusts a test CA.
#include "agent/UpdateCheck.h"

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "groundwork/http/HTTPConnectionFactory.h"
#include "groundwork/http/HTTPTimeoutSetting.h"
#include "support/AgentHTTPSServer.h"
#include "support/PeerTimeouts.h"
#include "support/ResultAssertions.h"
#include "support/TestCertificates.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

// Checks how UpdateCheck compares versions, reads them from a feed's XML, and runs a whole check
// against a local https server. The first two are static calls on strings and need no network. For
// the rest, the fixture makes one set of certificates, feeds and server for the suite and a fresh
// defaults file for each test; checkFor() points the feed address in those defaults at a chosen
// feed and counts the notices. The CA file and the time-out are process-wide, so they are set
// before each test and cleared after it.
TEST(UpdateCheckVersionTest, ComparesComponentByComponentAsNumbers) {
  const struct {
    const char* feed;
    const char* installed;
    bool newer;
  } cases[] = {
      {"1.10", "1.9", true},
      {"1.9", "1.10", false},
      {"4.9.1", "4.10.0", false},     // the second component decides
      {"4.10.0.1", "4.10.0", true},   // the installed version runs out first
      {"4.10", "4.10.0", false},      // the feed version runs out first
      {"4.10.0", "4.10.0", false},
      {"5", "4.99.99", true},
      {"4.0.1", "4.0.0", true},
      {"4.0.0", "4.0.1", false},
      {"4.2b3", "4.1", true},         // leading digits only
      {"4.beta", "4.0", false},       // no digits reads as 0
      {"4.1", "4.x", true},
      {"", "4.0", false},
      {"-1", "0", false},
  };
  // For "4.9.1" against "4.10.0" the first components are equal and 9 < 10 decides, so the last 1
  // against 0 no longer matters; compared as text, "9" would wrongly come after "10".
  for (const auto& c : cases)
    EXPECT_EQ(UpdateCheck::isNewerVersion(c.feed, c.installed), c.newer) << c.feed << " vs " << c.installed;
}

TEST(UpdateCheckVersionTest, ReadsEnclosureVersionsOnlyAtTheFeedPath) {
  auto v = UpdateCheck::enclosureVersions(R"(<?xml version="1.0"?>
<rss xmlns:up="http://example.test/feed-ns"><channel>
  <enclosure up:version="9.9"/>
  <item><enclosure url="a" up:version="4.1"/></item>
  <item><enclosure url="b" version="8.0"/><enclosure up:version="4.2"/></item>
  <item><x><enclosure up:version="7.0"/></x></item>
</channel></rss>)");
  ASSERT_TRUE(v) << v.error().description();
  // Three enclosures sit directly in an item. 9.9 lies outside the items and 7.0 one level too
  // deep, so neither is listed, while the one without a usable version keeps its place as an empty
  // entry.
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ((*v)[0], "4.1");
  EXPECT_EQ((*v)[1], std::nullopt);  // an attribute without the feed's namespace does not count
  EXPECT_EQ((*v)[2], "4.2");

  // The last two are well-formed but carry a document type declaration, one with nested entities
  // and one naming an outside file. They too must give an error and not an empty list.
  for (const char* bad : {"not xml at all", "<rss><channel>", "",
                          R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY a "aaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>
<rss><channel><item><enclosure v="&b;"/></item></channel></rss>)",
                          R"(<?xml version="1.0"?><!DOCTYPE rss SYSTEM "file:///etc/passwd"><rss/>)"}) {
    auto r = UpdateCheck::enclosureVersions(bad);
    EXPECT_FALSE(r) << bad;
  }
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new test::ScratchDir;
    certs_ = new test::TestCertificates(test::TestCertificates::makeIn(scratch_->path()));
    const auto root = scratch_->path() / "feeds";
    std::filesystem::create_directories(root);
    auto feed = [&](const std::string& name, const std::string& body) { std::ofstream(root / name) << body; };
    auto rss = [](std::initializer_list<const char*> versions) {
      std::string s = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:up="http://example.test/feed-ns"><channel><title>Vog</title>)";
      for (const char* v : versions)
        s += std::string("<item><title>Vog ") + v + "</title><enclosure url=\"https://example.test/v.tgz\" up:version=\"" +
             v + "\" length=\"1\"/></item>";
      return s + "</channel></rss>";
    };
    // The newest version stands in the middle, so a check that looked only at the first or the
    // last item would miss it.
    feed("newer4.xml", rss({"4.9.1", "4.10.1", "4.10.0"}));
    feed("same4.xml", rss({"4.10.0"}));
    // 3.12 has the larger second component, but 3 against 4 has already decided.
    feed("older4.xml", rss({"4.9.9", "3.12"}));
    feed("noversion4.xml", R"(<rss><channel><item><enclosure url="x"/></item></channel></rss>)");
    feed("malformed4.xml", "<html><body>Maintenance</body>");
    // The XML is valid and offers 5.0; the spaces after it take the body past the limit, so only
    // its size can make the check fail.
    feed("oversized4.xml", rss({"5.0"}) + std::string(UpdateCheck::kMaximumFeedLength, ' '));
    feed("slow4.xml", rss({"5.0"}));
    auto peer = test::AgentHTTPSServer::start(*certs_, root);
    ASSERT_TRUE(peer) << peer.error().description();
    server_ = peer->release();
  }
  static void TearDownTestSuite() {
    // Deleted in the reverse order of creation: the server was started with the certificates and
    // serves files from the scratch folder.
    delete server_;
    delete certs_;
    delete scratch_;
  }
  void SetUp() override {
    HTTPConnectionFactory::theFactory().setCAFile(certs_->caFile.string());
    HTTPTimeoutSetting::setOverrideForTesting(test::kPeerHTTPTimeoutSeconds);
    defaults_ = std::make_unique<UserDefaults>((dir_.path() / "defaults.plist").string());
  }
  void TearDown() override {
    HTTPConnectionFactory::theFactory().setCAFile(std::nullopt);
    HTTPTimeoutSetting::setOverrideForTesting(std::nullopt);
  }

  // An update check whose feed is the server's file "<name>4.xml".
  std::unique_ptr<UpdateCheck> checkFor(const std::string& name, double interval = 3600) {
    // The ending is left off because feedURL() appends it: ".../files/same" becomes
    // ".../files/same4.xml".
    VOG_EXPECT_OK(defaults_->setString(server_->url("/files/" + name), "UpdateFeedURL"));
    // The check goes on reading these defaults and its callback writes to notices_, so it must not
    // outlive the fixture object.
    return std::make_unique<UpdateCheck>("4.10.0", interval, *defaults_, [this] { ++notices_; });
  }

  static test::ScratchDir* scratch_;
  static test::TestCertificates* certs_;
  static test::AgentHTTPSServer* server_;
  // Separate from the suite's shared folder, so that feed addresses and check times stored by one
  // test do not reach the next.
  test::ScratchDir dir_;
  std::unique_ptr<UserDefaults> defaults_;
  int notices_ = 0;
};
test::ScratchDir* UpdateCheckTest::scratch_ = nullptr;
test::TestCertificates* UpdateCheckTest::certs_ = nullptr;
test::AgentHTTPSServer* UpdateCheckTest::server_ = nullptr;

TEST_F(UpdateCheckTest, FindsANewerVersionInTheFeed) {
  const struct {
    const char* feed;
    bool update;
  } cases[] = {{"newer", true}, {"same", false}, {"older", false}, {"noversion", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feed);
    // The counter belongs to the fixture and would otherwise carry the notice of the "newer" case
    // into the next one.
    notices_ = 0;
    auto check = checkFor(c.feed);
    auto r = check->checkForAppUpdate();
    ASSERT_TRUE(r) << r.error().description();
    EXPECT_EQ(check->appUpdateAvailable(), c.update);
    EXPECT_EQ(notices_, c.update ? 1 : 0);
  }
  // Once known, every later check tells the owner again, even when the feed
  // no longer lists the update.
  auto check = checkFor("newer");
  VOG_ASSERT_OK(check->checkForAppUpdate());
  VOG_ASSERT_OK(defaults_->setString(server_->url("/files/same"), "UpdateFeedURL"));
  VOG_ASSERT_OK(check->checkForAppUpdate());
  EXPECT_TRUE(check->appUpdateAvailable());
  // The loop's last case left the counter at 0, so these are the notices of the two checks just
  // made.
  EXPECT_EQ(notices_, 2);
}

TEST_F(UpdateCheckTest, BadFeedsFailWithoutAnUpdate) {
  // Short enough for the delayed feed to fail well inside its limit of 5 seconds; TearDown clears
  // it.
  HTTPTimeoutSetting::setOverrideForTesting(2);
  const struct {
    const char* feed;
    double maxSeconds;
  } cases[] = {
      {"malformed", 5}, {"oversized", 5}, {"missing", 5},
      {"slow4.xml?delay=6&", 5},  // held back past the time-out
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feed);
    // For the slow case the appended ending lands in the query: "slow4.xml?delay=6&4.xml" still
    // names the file slow4.xml. No file was written for "missing".
    auto check = checkFor(c.feed);
    const auto start = std::chrono::steady_clock::now();
    auto r = check->checkForAppUpdate();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(r);
    EXPECT_FALSE(check->appUpdateAvailable());
    EXPECT_EQ(notices_, 0);
    EXPECT_LT(took, c.maxSeconds);
  }
}

TEST_F(UpdateCheckTest, FeedAddressesAreHttpsOnly) {
  auto check = checkFor("same");
  EXPECT_EQ(*check->feedURL(), server_->url("/files/same4.xml"));
  for (const char* base : {"http://localhost/files/same", "ftp://x/", "https://host/with space"}) {
    VOG_ASSERT_OK(defaults_->setString(base, "UpdateFeedURL"));
    auto url = check->feedURL();
    ASSERT_FALSE(url) << base;
    EXPECT_EQ(url.error().description(), "bogus URL string: " + std::string(base) + "4.xml");
    EXPECT_FALSE(check->checkForAppUpdate());
  }
  // Without the user default the build's address is used.
  VOG_ASSERT_OK(defaults_->removeObjectForKey("UpdateFeedURL"));
  auto fallback = check->feedURL();
  VOG_ASSERT_OK(fallback);
  EXPECT_TRUE(fallback->starts_with("https://")) << *fallback;
  EXPECT_TRUE(fallback->ends_with("/download/vog4.xml")) << *fallback;
}

TEST_F(UpdateCheckTest, ChecksAtMostOncePerInterval) {
  auto check = checkFor("newer", 1000);
  // The server is shared by the suite and may have answered other tests, so only the growth from
  // here counts.
  const size_t start = server_->fetches();
  // First start: no stored time, so no check here (start-up checks on its own).
  EXPECT_EQ(check->resetCheckForUpdateTimer(5000), 1000);
  // The argument stands for the current time in seconds and the result is the wait until the next
  // call, so the test moves through time without sleeping.
  EXPECT_EQ(defaults_->doubleForKey("lastUpdateCheckTime"), 5000);
  EXPECT_EQ(server_->fetches(), start);
  // Not yet due: the timer waits for the rest of the interval.
  EXPECT_EQ(check->resetCheckForUpdateTimer(5400), 600);
  // 5000 + 1000 - 5400 leaves 600. The stored time must stay as it is, or each early call would
  // push the check further away.
  EXPECT_EQ(defaults_->doubleForKey("lastUpdateCheckTime"), 5000);
  EXPECT_EQ(server_->fetches(), start);
  // Due (also after a restart, which reads the stored time): one fetch.
  auto restarted = std::make_unique<UpdateCheck>("4.10.0", 1000, *defaults_, [] {});
  // 6001 - 5000 = 1001 seconds have passed, more than the interval, so the check runs and a full
  // interval starts again.
  EXPECT_EQ(restarted->resetCheckForUpdateTimer(6001), 1000);
  EXPECT_EQ(server_->fetches(start + 1), start + 1);
  EXPECT_TRUE(restarted->appUpdateAvailable());
  EXPECT_EQ(defaults_->doubleForKey("lastUpdateCheckTime"), 6001);
  // A failed check still counts as the last check.
  VOG_ASSERT_OK(defaults_->setString("https://localhost:1/nothing", "UpdateFeedURL"));
  // 7002 - 6001 = 1001, so the check is due. Were its time not stored, a feed that cannot be
  // reached would be due again at every call.
  EXPECT_EQ(restarted->resetCheckForUpdateTimer(7002), 1000);
  EXPECT_EQ(defaults_->doubleForKey("lastUpdateCheckTime"), 7002);
  // A time stored in the future (clock set back) never delays past one interval.
  VOG_ASSERT_OK(defaults_->setDouble(90000, "lastUpdateCheckTime"));
  // Taken as it stands, the stored time would give a wait of 90000 + 1000 - 8000 = 83000 seconds.
  EXPECT_EQ(restarted->resetCheckForUpdateTimer(8000), 1000);
  // A missing interval falls back to one day instead of checking without pause.
  UpdateCheck noInterval("4.10.0", 0, *defaults_, [] {});
  EXPECT_EQ(noInterval.checkIntervalSeconds(), UpdateCheck::kFallbackIntervalSeconds);
}

}  // namespace
}  // namespace vog
