// Google Drive against the fake Google services: the request's own error and
// retry rules, the folder lister and its listing cache, the client's path
// resolution and duplicate repair, and the shared RemoteFS contract.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/Target.h"
#include "destinations/googledrive/GoogleDrive.h"
#include "destinations/googledrive/GoogleDriveFolderLister.h"
#include "destinations/googledrive/GoogleDriveRemoteFS.h"
#include "destinations/googledrive/GoogleDriveRequest.h"
#include "destinations/googledrive/GoogleDriveTargetConnection.h"
#include "destinations/oauth/GoogleDriveFactory.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/keychain/InMemoryKeychain.h"
#include "groundwork/keychain/KeychainFactory.h"
#include "groundwork/remote/ObjectCollector.h"
#include "groundwork/shared/ProviderErrorDomains.h"
#include "repository/VogSalt.h"
#include "support/GoogleFakeServer.h"
#include "support/PeerProcess.h"
#include "support/RemoteFSContract.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

// The listing cache lives under XDG_DATA_HOME: a scratch folder for this program.
void useScratchLibrary() {
  static auto* dir = new test::ScratchDir();
  ::setenv("XDG_DATA_HOME", dir->path().c_str(), 1);
}

struct Agreeing : TargetConnectionDelegate {
  int asked = 0;
  bool targetConnectionShouldRetryOnTransientError(Error&) override {
    ++asked;
    return true;
  }
};

class GoogleDriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useScratchLibrary();
    std::string reason;
    fake_ = test::GoogleFakeServer::shared(&reason);
    if (!fake_) VOG_SKIP_FOR_MISSING_PEER(reason);
    fake_->reset();
    RetryEngine::setSleeperForTesting([this](double s) { sleeps_.push_back(s); });
    uuid_ = fmt::format("2D6E7F80-1A2B-4C3D-8E9F-{:012d}", ++counter_);
    drive_ = GoogleDriveFactory::sharedGoogleDriveFactory().googleDriveWithTargetUUID(uuid_, "someone@example.com",
                                                                                      "rt-drive");
  }
  void TearDown() override { RetryEngine::setSleeperForTesting({}); }

  int calls() { return static_cast<int>(fake_->stats()["calls"].size()); }
  nlohmann::json addItem(const std::string& title, const std::string& parent, bool folder,
                         const std::string& data = "", const std::string& modified = "", const std::string& id = "") {
    nlohmann::json spec{{"title", title}, {"parent", parent}, {"folder", folder}, {"data", data}};
    if (!modified.empty()) spec["modifiedDate"] = modified;
    if (!id.empty()) spec["id"] = id;
    return fake_->control("drive_item", spec);
  }
  void put(const std::string& path, const std::string& text) {
    auto r = drive_->writeData(Bytes(text.begin(), text.end()), "binary/octet-stream", path, nullptr, nullptr);
    ASSERT_TRUE(r) << path << ": " << r.error().description();
  }
  std::string read(const std::string& path) {
    auto r = drive_->contentsOfFileAtPath(path, nullptr, nullptr);
    return r ? std::string(r->begin(), r->end()) : "<" + r.error().description() + ">";
  }

  test::GoogleFakeServer* fake_ = nullptr;
  std::unique_ptr<GoogleDrive> drive_;
  std::string uuid_;
  std::vector<double> sleeps_;
  static inline int counter_ = 0;
};

TEST_F(GoogleDriveTest, RequestsKeepTheirOwnErrorAndRetryRules) {
  struct Case {
    const char* name;
    nlohmann::json fault;
    bool succeeds;
    std::int64_t code;
    int apiCalls;
    std::size_t sleeps;
    int asked;
  };
  const Case cases[] = {
      {"403 rate limit sleeps unasked", {{"status", 403}, {"count", 2}}, true, 0, 3, 2, 0},
      {"403 rate limit gives up at the seventh", {{"status", 403}, {"count", 7}}, false, -12, 7, 6, 0},
      {"403 other ends at once",
       {{"status", 403}, {"body", {{"error", {{"code", 403}, {"message", "The user does not have permission"}}}}}},
       false, -12, 1, 0, 0},
      {"429 without Retry-After backs off unasked", {{"status", 429}, {"count", 2}}, true, 0, 3, 2, 0},
      {"403 userRateLimitExceeded backs off whatever its message",
       {{"status", 403},
        {"body", {{"error", {{"code", 403}, {"message", "User rate limit exceeded."},
                             {"errors", {{{"domain", "usageLimits"}, {"reason", "userRateLimitExceeded"}}}}}}}}},
       true, 0, 2, 1, 0},
      {"404 with JSON is not found", {{"status", 404}, {"body", {{"error", {{"code", 404}, {"message", "gone"}}}}}},
       false, -2, 1, 0, 0},
      {"503 with HTML asks, then sleeps", {{"status", 503}}, true, 0, 2, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps_.clear();
    const int before = calls();
    nlohmann::json f = c.fault;
    f["match"] = "/drive/v2/about";
    fake_->fault(f);
    Agreeing d;
    auto r = drive_->aboutWithTargetConnectionDelegate(&d);
    EXPECT_EQ(bool(r), c.succeeds);
    if (!r) {
      EXPECT_EQ(r.error().code(), c.code) << r.error().description();
    }
    EXPECT_EQ(calls() - before, c.apiCalls);
    EXPECT_EQ(sleeps_.size(), c.sleeps);
    EXPECT_EQ(d.asked, c.asked);
  }

  // A 429 that lasts: the real schedule, 1, 2, 4, 8, 16, 16 s plus up to 1 s
  // each, so the request holds on for most of a minute before it gives up.
  sleeps_.clear();
  fake_->fault({{"match", "/drive/v2/about"}, {"status", 429}, {"count", 10}});
  auto limited = drive_->aboutWithTargetConnectionDelegate(nullptr);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().code(), 429);
  const std::vector<double> schedule{1, 2, 4, 8, 16, 16};
  ASSERT_EQ(sleeps_.size(), schedule.size());
  for (std::size_t i = 0; i < schedule.size(); ++i) {
    EXPECT_GE(sleeps_[i], schedule[i]);
    EXPECT_LT(sleeps_[i], schedule[i] + 1.0);
  }
  fake_->control("reset");

  fake_->fault({{"match", "/drive/v2/about"}, {"status", 503}});
  auto html = drive_->aboutWithTargetConnectionDelegate(nullptr);
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().code(), 503);
  EXPECT_EQ(html.error().description(), "GET https://www.googleapis.com/drive/v2/about: HTTP error 503");
}

// Tokens are renewed every hour of a long job, and the token endpoint has its
// busy moments too: they are waited out as the API's own would be, and a
// renewal that cures a refused token costs nothing of the failure budget.
TEST_F(GoogleDriveTest, RenewalsWaitOutABusyTokenEndpointAndCostNothingWhenTheyCure) {
  struct Case {
    const char* name;
    nlohmann::json fault;
    double minimumSleep;
    int asked;
  };
  const Case cases[] = {
      {"503 asks, then backs off", {{"status", 503}}, 1.0, 1},
      {"429 backs off unasked", {{"status", 429}}, 1.0, 0},
      {"429 waits its Retry-After", {{"status", 429}, {"retry_after", 9}}, 9.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VOG_ASSERT_OK(drive_->aboutWithTargetConnectionDelegate(nullptr));  // a token in hand
    sleeps_.clear();
    fake_->control("expire");
    nlohmann::json f = c.fault;
    f["match"] = "/o/oauth2/token";
    fake_->fault(f);
    const int grants = fake_->grantsFor("rt-drive");
    Agreeing d;
    auto r = drive_->aboutWithTargetConnectionDelegate(&d);
    ASSERT_TRUE(r) << r.error().description();
    EXPECT_EQ(fake_->grantsFor("rt-drive"), grants + 1);
    ASSERT_EQ(sleeps_.size(), 1u);
    EXPECT_GE(sleeps_[0], c.minimumSleep);
    EXPECT_LT(sleeps_[0], c.minimumSleep + 1.0);
    EXPECT_EQ(d.asked, c.asked);
  }

  // Four rate limits and three expired tokens in one request: only the rate
  // limits count against the seven failures it may meet.
  sleeps_.clear();
  for (int i = 0; i < 7; ++i) fake_->fault({{"match", "/drive/v2/about"}, {"status", i % 2 == 1 ? 401 : 429}});
  const int before = calls();
  auto r = drive_->aboutWithTargetConnectionDelegate(nullptr);
  ASSERT_TRUE(r) << r.error().description();
  EXPECT_EQ(calls() - before, 8);
  EXPECT_EQ(sleeps_.size(), 4u);
}

TEST_F(GoogleDriveTest, RequestConstructionAndRevokedAccess) {
  struct Bad {
    const char* path;
    std::optional<std::string> query;
    const char* message;
  };
  for (const Bad& b : {Bad{"/storage/v1/x", std::nullopt, "path must begin with /upload/drive/v2 or /drive/v2"},
                       Bad{"/drive/v2/files", std::string("?q=1"), "query string may not begin with a ?"}}) {
    auto r = GoogleDriveRequest::create(std::nullopt, "GET", b.path, b.query, "rt", nullptr, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().isErrorWithDomain(kGoogleDriveErrorDomain, -1));
    EXPECT_EQ(r.error().description(), b.message);
  }
  auto revoked = GoogleDriveFactory::sharedGoogleDriveFactory()
                     .googleDriveWithTargetUUID(uuid_, "someone@example.com", "revoked-drive")
                     ->aboutWithTargetConnectionDelegate(nullptr);
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(revoked.error().isErrorWithDomain(kGoogleDriveErrorDomain, -26));
  EXPECT_EQ(revoked.error().description(), "Vog access to Google Drive account 'someone@example.com' was revoked");
  // Without a token store every attempt runs the grant and nothing is kept.
  auto noStore = GoogleDriveRequest::create(std::nullopt, "GET", "/drive/v2/about", std::nullopt, "rt-nostore",
                                            nullptr, nullptr);
  VOG_ASSERT_OK(noStore);
  VOG_ASSERT_OK((*noStore)->dataWithTargetConnectionDelegate(nullptr));
  EXPECT_EQ(fake_->grantsFor("rt-nostore"), 1);
  EXPECT_FALSE(GoogleDriveFactory::sharedGoogleDriveFactory().googleDriveAccessTokenForRefreshToken("rt-nostore"));
}

TEST_F(GoogleDriveTest, TitleLookUpsAreCachedForAnHourUnderDigestNames) {
  addItem("it's \\odd", "root", false, "x");
  GoogleDriveFolderLister lister(uuid_, "someone@example.com", "rt-drive", "root", std::string("it's \\odd"),
                                 &GoogleDriveFactory::sharedGoogleDriveFactory(), nullptr);
  auto items = lister.googleDriveItems();
  VOG_ASSERT_OK(items);
  ASSERT_EQ(items->size(), 1u);
  const std::string cacheFile =
      GoogleDriveFolderLister::cachePathForTargetUUID(uuid_, "root", std::string("it's \\odd"));
  ASSERT_TRUE(fs::exists(cacheFile));
  // The names the lister made, below the destination's cache folder (the
  // folder above may hold any word: a cache in root's home, say).
  const std::string base = GoogleDriveFolderLister::cachePathForTargetUUID(uuid_) + "/";
  ASSERT_TRUE(cacheFile.starts_with(base)) << cacheFile;
  const std::string made = cacheFile.substr(base.size());
  EXPECT_EQ(made.find("odd"), std::string::npos) << made;
  EXPECT_EQ(made.find("root"), std::string::npos) << made;

  // Served from the cache: no request.
  const int before = calls();
  GoogleDriveFolderLister again(uuid_, "someone@example.com", "rt-drive", "root", std::string("it's \\odd"),
                                &GoogleDriveFactory::sharedGoogleDriveFactory(), nullptr);
  VOG_ASSERT_OK(again.googleDriveItems());
  EXPECT_EQ(calls(), before);

  // Exactly an hour old is too old; a file that is no JSON is ignored and rewritten.
  struct utimbuf old {};
  old.actime = old.modtime = ::time(nullptr) - 3600;
  ASSERT_EQ(::utime(cacheFile.c_str(), &old), 0);
  VOG_ASSERT_OK(again.googleDriveItems());
  EXPECT_EQ(calls(), before + 1);
  std::ofstream(cacheFile) << "not json";
  GoogleDriveFolderLister third(uuid_, "someone@example.com", "rt-drive", "root", std::string("it's \\odd"),
                                &GoogleDriveFactory::sharedGoogleDriveFactory(), nullptr);
  auto reread = third.googleDriveItems();
  VOG_ASSERT_OK(reread);
  EXPECT_EQ(reread->size(), 1u);
  EXPECT_EQ(calls(), before + 2);

  // A full listing is never cached, and pages are assembled in order.
  const std::string folder = addItem("many", "root", true)["id"];
  fake_->control("drive_item", {{"title", "f%04d"}, {"parent", folder}, {"count", 1005}});
  GoogleDriveFolderLister full(uuid_, "someone@example.com", "rt-drive", folder, std::nullopt,
                               &GoogleDriveFactory::sharedGoogleDriveFactory(), nullptr);
  const int beforeFull = calls();
  auto all = full.googleDriveItems();
  VOG_ASSERT_OK(all);
  EXPECT_EQ(all->size(), 1005u);
  EXPECT_EQ(calls() - beforeFull, 2);
  EXPECT_FALSE(fs::exists(GoogleDriveFolderLister::cachePathForTargetUUID(uuid_, folder, std::nullopt)));
}

TEST_F(GoogleDriveTest, ACachedLookUpIsCompactWhateverTheServiceAddsToAnItem) {
  // An item carrying a member nested 500 deep: written with indentation its
  // cache file would grow with the square of the depth.
  fake_->control("drive_item", {{"title", "nested"}, {"parent", "root"}, {"data", "x"}, {"nest", 500}});
  GoogleDriveFolderLister lister(uuid_, "someone@example.com", "rt-drive", "root", std::string("nested"),
                                 &GoogleDriveFactory::sharedGoogleDriveFactory(), nullptr);
  auto items = lister.googleDriveItems();
  VOG_ASSERT_OK(items);
  ASSERT_EQ(items->size(), 1u);
  const std::string cacheFile = GoogleDriveFolderLister::cachePathForTargetUUID(uuid_, "root", std::string("nested"));
  ASSERT_TRUE(fs::exists(cacheFile));
  EXPECT_LT(fs::file_size(cacheFile), 1000u);
  std::ifstream in(cacheFile);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(text.find("properties"), std::string::npos) << text;

  // What the client reads from the entry is all there.
  const int before = calls();
  std::uint64_t size = 0;
  Date modified;
  auto exists = drive_->fileExistsAtPath("/nested", nullptr, &size, &modified, nullptr);
  ASSERT_TRUE(exists && *exists);
  EXPECT_EQ(size, 1u);
  EXPECT_GT(modified.timeIntervalSince1970(), 0);
  EXPECT_EQ(read("/nested"), "x");
  EXPECT_EQ(calls(), before + 1);  // the download only
}

TEST_F(GoogleDriveTest, PathsResolveAndFixedFoldersNeedNoRequest) {
  const int before = calls();
  for (const char* path : {"/", "/appdata", "/appfolder"}) {
    bool isDirectory = false;
    auto exists = drive_->fileExistsAtPath(path, &isDirectory, nullptr, nullptr, nullptr);
    ASSERT_TRUE(exists && *exists) << path;
    EXPECT_TRUE(isDirectory);
  }
  EXPECT_EQ(calls(), before);

  put("/top/mid/file", "one");  // creates the missing folders
  put("/top/mid/file", "two");  // replaces the content of the same file
  EXPECT_EQ(read("/top/mid/file"), "two");
  EXPECT_EQ(drive_->contentsOfDirectoryAtPath("/top/mid", nullptr).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"file"});
  EXPECT_EQ(drive_->contentsOfDirectoryAtPath("/nothing", nullptr).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});
  put("/top/other", "12345");
  EXPECT_EQ(drive_->sizeOfItemAtPath("/top", nullptr).value_or(0), 8u);
  auto root = drive_->removeItemAtPath("/", nullptr);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().description(), "cannot delete root folder");
  VOG_EXPECT_OK(drive_->removeItemAtPath("/never/was", nullptr));
  auto missing = drive_->contentsOfFileAtPath("/top/nothing", nullptr, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isErrorWithDomain(kGoogleDriveErrorDomain, -2));

  fake_->control("drive_quota", {{"total", 1000}, {"used", 250}});
  EXPECT_EQ(drive_->freeBytesAtPath("/", nullptr).value_or(0), 750u);
  fake_->control("drive_quota", {{"total", 1000}, {"used", 2000}});
  EXPECT_EQ(drive_->freeBytesAtPath("/", nullptr).value_or(1), 0u);
}

TEST_F(GoogleDriveTest, DuplicatesAreRepairedWithoutLosingData) {
  auto dir = addItem("dups", "root", true);
  const std::string d = dir["id"];
  // Two files of one title: the listing names it once, the smaller id goes.
  addItem("same", d, false, "older", "2020-01-01T00:00:00.000Z", "a-file");
  addItem("same", d, false, "newer", "2021-01-01T00:00:00.000Z", "b-file");
  EXPECT_EQ(drive_->contentsOfDirectoryAtPath("/dups", nullptr).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"same"});
  EXPECT_EQ(read("/dups/same"), "newer");

  // Two files of one path met by a look-up: the newest by modifiedDate stays.
  addItem("pair", d, false, "new", "2022-01-01T00:00:00.000Z", "a-pair");
  addItem("pair", d, false, "old", "2019-01-01T00:00:00.000Z", "b-pair");
  EXPECT_EQ(read("/dups/pair"), "new");
  GoogleDriveFolderLister::clearCacheForTargetUUID(uuid_);
  EXPECT_EQ(read("/dups/pair"), "new");

  // Two folders of one title merge into the first by identifier; items whose
  // titles the survivor lacks move over, and nothing is lost.
  auto first = addItem("twin", d, true, "", "", "a-twin");
  auto second = addItem("twin", d, true, "", "", "b-twin");
  addItem("only-in-first", "a-twin", false, "1");
  addItem("only-in-second", "b-twin", false, "2");
  auto sub1 = addItem("sub", "a-twin", true, "", "", "a-sub");
  auto sub2 = addItem("sub", "b-twin", true, "", "", "b-sub");
  addItem("deep", "b-sub", false, "3");
  addItem("clash", "a-twin", false, "kept");
  addItem("clash", "b-twin", false, "also kept");
  auto id = drive_->folderIdForPath("/dups/twin", nullptr);
  VOG_ASSERT_OK(id);
  EXPECT_EQ(*id, "a-twin");
  GoogleDriveFolderLister::clearCacheForTargetUUID(uuid_);
  EXPECT_EQ(read("/dups/twin/only-in-first"), "1");
  EXPECT_EQ(read("/dups/twin/only-in-second"), "2");
  EXPECT_EQ(read("/dups/twin/sub/deep"), "3");
  EXPECT_EQ(read("/dups/twin/clash"), "kept");
  // The second folder still holds the clashing file, so it is kept.
  auto names = drive_->contentsOfDirectoryAtPath("/dups", nullptr);
  VOG_ASSERT_OK(names);

  // One title used by a folder and a file: every look-up fails with -1.
  addItem("mixed", d, true);
  addItem("mixed", d, false, "x");
  auto mixed = drive_->googleDriveItemAtPath("/dups/mixed", nullptr);
  ASSERT_FALSE(mixed);
  EXPECT_TRUE(mixed.error().isErrorWithDomain(kGoogleDriveErrorDomain, -1));
  EXPECT_EQ(mixed.error().description(), "found duplicate items of different types at /dups/mixed");
}

// Whether a salt or a head exists is asked of the service, never answered
// "missing" from listings cached before another computer wrote them; a
// create-only upload lists again, so a service that listed late adds no
// second salt; and of two salts the first stays, whatever a read or a
// listing of the folder meets first.
TEST_F(GoogleDriveTest, ASaltOrHeadIsNeverTakenForMissingNorReplacedByASecondCopy) {
  auto saltsIn = [&](const std::string& folderId) {
    GoogleDriveFolderLister::clearCacheForTargetUUID(uuid_, folderId);
    GoogleDriveFolderLister lister(uuid_, "someone@example.com", "rt-drive", folderId, std::string("salt"),
                                   &GoogleDriveFactory::sharedGoogleDriveFactory(), nullptr);
    auto items = lister.googleDriveItems();
    VOG_EXPECT_OK(items);
    return items ? items->size() : std::size_t{0};
  };
  put("/base/C/computerinfo", "info");
  const std::string salt = "/base/C/salt";
  const std::string head = "/base/C/bucketdata/B/refs/heads/master";
  EXPECT_EQ(read(salt).rfind("<", 0), 0u);
  EXPECT_FALSE(drive_->fileExistsAtPath(head, nullptr, nullptr, nullptr, nullptr).value_or(true));
  EXPECT_TRUE(
      drive_->pathsOfObjectsAtPath("/base/C/bucketdata", nullptr).value_or(std::vector<std::string>{"?"}).empty());
  // Another computer writes both; this client's cached listings still say "missing".
  const std::string c = drive_->folderIdForPath("/base/C", nullptr).value_or("");
  ASSERT_FALSE(c.empty());
  addItem("salt", c, false, "12345678");
  std::string parent = c;
  for (const char* folder : {"bucketdata", "B", "refs", "heads"}) parent = addItem(folder, parent, true)["id"];
  addItem("master", parent, false, "head");
  EXPECT_EQ(read(salt), "12345678");
  EXPECT_TRUE(drive_->fileExistsAtPath(head, nullptr, nullptr, nullptr, nullptr).value_or(false));
  EXPECT_EQ(drive_->pathsOfObjectsAtPath("/base/C/bucketdata", nullptr).value_or(std::vector<std::string>{}),
            std::vector<std::string>{head});
  auto again = drive_->createData(bytesFromString("87654321"), "binary/octet-stream", salt, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ErrorCode::AlreadyExists);
  EXPECT_EQ(saltsIn(c), 1u);

  // The service lists the other computer's salt late: the create goes
  // ahead, the listing after it shows two, and the first stays.
  const std::string late = drive_->createDirectoryAtPath("/base/late", true, nullptr).value_or("");
  ASSERT_FALSE(late.empty());
  addItem("salt", late, false, "first", "2020-01-01T00:00:00.000Z");
  fake_->control("fault", {{"match", "/drive/v2/files"},
                           {"match_q", "title = 'salt'"},
                           {"method", "GET"},
                           {"status", 200},
                           {"body", {{"kind", "drive#fileList"}, {"items", nlohmann::json::array()}}},
                           {"count", 2}});
  auto raced = drive_->createData(bytesFromString("second"), "binary/octet-stream", "/base/late/salt", nullptr);
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().code(), ErrorCode::AlreadyExists) << raced.error().description();
  EXPECT_EQ(fake_->stats()["faults_left"], 0);
  EXPECT_EQ(saltsIn(late), 1u);
  EXPECT_EQ(read("/base/late/salt"), "first");

  // Two salts already there: a listing of the folder deletes neither, and a
  // read uses the first, though the other was written later, and deletes
  // neither.
  const std::string two = drive_->createDirectoryAtPath("/base/two", true, nullptr).value_or("");
  addItem("salt", two, false, "later", "2021-01-01T00:00:00.000Z", "a-salt");
  addItem("salt", two, false, "first", "2020-01-01T00:00:00.000Z", "b-salt");
  EXPECT_EQ(drive_->contentsOfDirectoryAtPath("/base/two", nullptr).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"salt"});
  EXPECT_EQ(saltsIn(two), 2u);
  EXPECT_EQ(read("/base/two/salt"), "first");
  EXPECT_EQ(saltsIn(two), 2u);
}

// Several salts at one path: a read deletes none and uses the first whole
// one (8 bytes), not an older empty one; the others go only once the one
// used reads back as the salt confirmed. Through the salt's own path, a
// computer with no local copy gets its salt and keeps it.
TEST_F(GoogleDriveTest, ASaltReadDeletesNoCopyAndTheOthersGoOnlyOnceTheOneUsedIsConfirmed) {
  auto saltIds = [&](const std::string& folderId) {
    GoogleDriveFolderLister::clearCacheForTargetUUID(uuid_, folderId);
    GoogleDriveFolderLister lister(uuid_, "someone@example.com", "rt-drive", folderId, std::string("salt"),
                                   &GoogleDriveFactory::sharedGoogleDriveFactory(), nullptr);
    std::set<std::string> ids;
    for (const auto& item : lister.googleDriveItems().value_or(nlohmann::json::array())) ids.insert(item["id"]);
    return ids;
  };
  const std::string computer = "5D6E7F80-1A2B-4C3D-8E9F-0A1B2C3D4E5F";
  const std::string path = fmt::format("/base/{}/salt", computer);
  const std::string c = drive_->createDirectoryAtPath(fmt::format("/base/{}", computer), true, nullptr).value_or("");
  ASSERT_FALSE(c.empty());
  addItem("salt", c, false, "", "2020-01-01T00:00:00.000Z", "a-empty");
  addItem("salt", c, false, "1234567", "2020-06-01T00:00:00.000Z", "b-short");
  addItem("salt", c, false, "12345678", "2021-01-01T00:00:00.000Z", "c-whole");
  addItem("salt", c, false, "87654321", "2022-01-01T00:00:00.000Z", "d-later");
  const std::set<std::string> all{"a-empty", "b-short", "c-whole", "d-later"};

  EXPECT_EQ(read(path), "12345678");
  EXPECT_EQ(saltIds(c), all);
  // Every copy, the one reads use first.
  auto copies = drive_->contentsOfEveryCopyOfFile(path, nullptr);
  ASSERT_TRUE(copies.has_value()) << copies.error().description();
  ASSERT_EQ(copies->size(), 4u);
  EXPECT_EQ(stringFromBytes(copies->front()), "12345678");
  // No copy holds what was confirmed: everything stays.
  VOG_ASSERT_OK(drive_->removeOtherCopiesOfFile(path, bytesFromString("99999999"), nullptr));
  EXPECT_EQ(saltIds(c), all);

  // The salt's own path: no local copy, two reads agree, and then the others go.
  static InMemoryKeychain keychain;
  KeychainFactory::setKeychainMakerForTesting([] { return std::make_unique<InMemoryKeychain>(keychain); });
  Target target(uuid_, *EndpointURL::createWithString("googledrive://someone@drive/base"), TargetSchedule(), false);
  VOG_ASSERT_OK(target.setSecret("rt-drive", {}));
  VogSalt vogSalt(target, computer);
  auto salt = vogSalt.saltWithTargetConnectionDelegate(nullptr);
  ASSERT_TRUE(salt.has_value()) << salt.error().description();
  EXPECT_EQ(stringFromBytes(*salt), "12345678");
  EXPECT_EQ(saltIds(c), std::set<std::string>{"c-whole"});
  EXPECT_EQ(read(path), "12345678");
  KeychainFactory::setKeychainMakerForTesting(nullptr);
}

// A download whose bytes differ from the md5Checksum the listing gives is
// damage: the checked read of a salt fails, a plain read does not look.
TEST_F(GoogleDriveTest, ACheckedReadMatchesTheListedMD5) {
  put("/base/D/salt", "12345678");
  const std::string id = drive_->googleDriveItemAtPath("/base/D/salt", nullptr).value_or(nlohmann::json{})["id"];
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(stringFromBytes(drive_->contentsOfFileAtPath("/base/D/salt", nullptr, nullptr, true).value_or(Bytes{})),
            "12345678");
  for (bool checked : {true, false}) {
    fake_->fault({{"match", "/drive/v2/files/" + id},
                  {"method", "GET"},
                  {"status", 200},
                  {"body", "12345679"},
                  {"content_type", "application/octet-stream"}});
    auto damaged = drive_->contentsOfFileAtPath("/base/D/salt", nullptr, nullptr, checked);
    if (!checked) {
      EXPECT_EQ(stringFromBytes(damaged.value_or(Bytes{})), "12345679");
      continue;
    }
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(damaged.error().code(), ErrorCode::DigestMismatch) << damaged.error().description();
  }
}

TEST_F(GoogleDriveTest, AdapterAndConnection) {
  static InMemoryKeychain keychain;
  KeychainFactory::setKeychainMakerForTesting([] { return std::make_unique<InMemoryKeychain>(keychain); });
  Target target("3D6E7F80-1A2B-4C3D-8E9F-0A1B2C3D4E5F",
                *EndpointURL::createWithString("googledrive://nobody@drive/backups"), TargetSchedule(), false);
  GoogleDriveRemoteFS fs(target);
  auto exists = fs.fileExistsAtPath("/backups/x", nullptr, nullptr);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().code(), -25);
  EXPECT_EQ(fs.restoreObjectAtPath("/x", 1, nullptr, nullptr).error().description(),
            "restoreObjectAtPath is not supported by GoogleDriveRemoteFS");
  auto connection = target.newConnection();
  VOG_ASSERT_OK(connection);
  EXPECT_NE(dynamic_cast<GoogleDriveTargetConnection*>(connection->get()), nullptr);
}

using test::RemoteFSContract;

test::RemoteFSContractSubject driveSubject() {
  static std::atomic<int> counter{0};
  useScratchLibrary();
  test::RemoteFSContractSubject subject;
  std::string reason;
  if (test::GoogleFakeServer::shared(&reason) == nullptr) {
    subject.skipReason = reason;
    return subject;
  }
  static InMemoryKeychain keychain;
  KeychainFactory::setKeychainMakerForTesting([] { return std::make_unique<InMemoryKeychain>(keychain); });
  Target target(fmt::format("4D6E7F80-1A2B-4C3D-8E9F-{:012d}", counter++),
                *EndpointURL::createWithString("googledrive://someone@drive/contract"), TargetSchedule(), false);
  (void)target.setSecret("rt-contract", {});
  subject.fs = std::make_shared<GoogleDriveRemoteFS>(target);
  subject.root = fmt::format("/contract{}-{}", getpid(), counter.load());
  return subject;
}

INSTANTIATE_TEST_SUITE_P(GoogleDrive, RemoteFSContract,
                         ::testing::Values(test::RemoteFSContractBackend{"googledrive", driveSubject, true, false,
                                                                         true}),
                         test::remoteFSContractName);

}  // namespace
}  // namespace vog
