// Amazon Drive destinations in the engine, against the loopback stand-in:
// a whole backup job whose result the independent restore check reads back
// from the drive's files, a second job after a change, and the object-layout
// migrator on a drive holding flat, current, half-moved and odd objects.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/amazondrive/AmazonDriveRemoteFS.h"
#include "engine/AmazonDriveObjectMigrator.h"
#include "engine/BackupParamSet.h"
#include "engine/Committer.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/shared/Log.h"
#include "repository/StorageTestSupport.h"
#include "repository/TargetObjectSet.h"
#include "support/AmazonDriveFake.h"
#include "support/Provisioner.h"
#include "support/RecordingCommitterDelegate.h"
#include "support/ResultAssertions.h"
#include "support/TestData.h"
#include "support/TestFiles.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

// The three escaped bytes are one UTF-8 character, so the password is not plain ASCII on either
// path it takes: into the stored encryption settings, and through the shell into the environment
// of the restore check.
constexpr const char* kPassword = "amazon drive \xE2\x9C\x93";
constexpr const char* kComputer = "0ADA0ADA-1111-4222-8333-444444444444";
constexpr const char* kTargetUUID = "ADADADAD-BBBB-4CCC-8DDD-EEEEEEEEEEEE";

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

using QuietDelegate = test::RecordingCommitterDelegate;

class AmazonDriveJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = test::AmazonDriveFake::shared();
    if (fake == nullptr) VOG_SKIP_FOR_MISSING_PEER("the Amazon Drive stand-in did not start");
    oldLogLevel = currentLogLevel();
    setLogLevel(LOG_LEVEL_WARN);
    fake->install();
    // Has to come before storeTargetSecret() below, so that the token lands in the in-memory
    // keychain.
    test::useInMemoryKeychain();
    // Retries return from their wait at once. The sleeper is static state, which is why TearDown()
    // puts an empty function back for later tests.
    RetryEngine::setSleeperForTesting([](double) {});
    test::Provisioner p(target, kComputer);
    VOG_ASSERT_OK(p.storeTargetSecret("refresh-token"));
  }
  void TearDown() override {
    RetryEngine::setSleeperForTesting({});
    setLogLevel(static_cast<std::uint32_t>(oldLogLevel));
  }

  // A failed ASSERT in here leaves only this helper, not the test that called it, so callers check
  // delegate.heads themselves before they go on.
  void runJob(QuietDelegate& delegate) {
    BackupParamSet bps(LOG_LEVEL_WARN, target, std::string(kComputer), false, false);
    Committer committer(bps, delegate);
    RepoClock clock;
    clock.sleep = [](std::chrono::milliseconds) {};
    committer.setRepoClockForTesting(clock);
    auto done = committer.commit();
    ASSERT_TRUE(done.has_value()) << done.error().description();
    // GoogleTest evaluates the streamed part only when the expectation fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(delegate.failed.empty()) << delegate.failed.front();
  }

  // Exports the drive's files and runs the independent restore check on them.
  int restoreCheck(const std::string& bucketUUID, std::string& output) {
    // Lives until the return, so the files exist while the script runs and each call exports the
    // drive afresh.
    test::ScratchDir exported;
    fake->control("export", {{"dir", exported.path().string()}});
    // Starts as a failure, so a command that sets no status cannot pass for the 0 the tests
    // expect. The script's stderr is merged into output, which the tests print on failure.
    int status = -1;
    output = test::runCommand(
        fmt::format("RESTORE_CHECK_PASSWORD={} {} {} --local {} --endpoint-path {} --computer {} "
                    "--bucket {} --source {} 2>&1",
                    test::shellQuoted(kPassword), test::stdlibPython3(),
                    test::shellQuoted((test::supportDir() / "restore_check.py").string()),
                    test::shellQuoted(exported.path().string()), test::shellQuoted(target.endpoint().path()), kComputer,
                    bucketUUID, test::shellQuoted(source.path().string())),
        &status);
    return status;
  }

  // Members are built in this order and destroyed in reverse: the scratch library is there before
  // the target is made and goes away last.
  test::ScratchLibrary library;
  test::ScratchDir source;
  // Borrowed from shared() and not deleted here. It stays null until SetUp() runs.
  test::AmazonDriveFake* fake = nullptr;
  Target target = test::makeTarget("amazondrive://me@drive.amazonaws.com/vogbackups", kTargetUUID);
  std::int32_t oldLogLevel = 0;
};

TEST_F(AmazonDriveJobTest, ABackupToAmazonDriveRestoresWithTheIndependentCheck) {
  const fs::path root = source.path();
  fs::create_directories(root / "nested" / "deeper");
  test::writeFile(root / "empty", "");
  test::writeFile(root / "three MB", test::noise(3'000'000, 1, 1));
  test::writeFile(root / "name with spaces.txt", "spaces\n");
  test::writeFile(root / "nested" / "small", test::noise(70'000, 2, 1));
  test::writeFile(root / "nested" / "deeper" / "leaf", "leaf\n");
  fs::create_symlink("name with spaces.txt", root / "link");
  // The 4 is the length of "kept" without its terminating zero. The scratch folder's file system
  // must support user attributes, or the test stops here.
  ASSERT_EQ(::setxattr((root / "name with spaces.txt").c_str(), "user.comment", "kept", 4, 0), 0);

  test::Provisioner p(target, kComputer);
  VOG_ASSERT_OK(p.storeEncryptionPassword(kPassword));
  VOG_ASSERT_OK(p.ensureSalt());
  test::Provisioner::FolderSpec spec;
  spec.localPath = root.string();
  // Takes the same password that was stored above and that restoreCheck() hands to the script.
  auto bucket = p.createFolder(spec, kPassword);
  ASSERT_TRUE(bucket.has_value()) << bucket.error().description();
  const std::string bucketUUID = bucket->bucketUUID().value_or("");

  QuietDelegate first;
  runJob(first);
  ASSERT_EQ(first.heads.size(), 1u);
  std::string output;
  EXPECT_EQ(restoreCheck(bucketUUID, output), 0) << output;
  // Standalone objects went to the current layout, objects/<2>/<38>.
  bool sawSplit = false;
  // A 40-character SHA-1 name split as 2 + 38 leaves a file name of 38 characters, while one of 40
  // would be an object still under its full name. sawSplit is needed because the loop alone would
  // also pass on a drive without files.
  for (const auto& n : fake->control("nodes")) {
    if (n["kind"] == "FILE" && n["name"].get<std::string>().size() == 38) sawSplit = true;
    if (n["kind"] == "FILE") {
      EXPECT_NE(n["name"].get<std::string>().size(), 40u) << n;
    }
  }
  EXPECT_TRUE(sawSplit);

  // A second job after a change stores a new head that restores too.
  std::ofstream(root / "nested" / "deeper" / "leaf") << "leaf, changed\n";
  // As in the statement before, the temporary stream closes at the semicolon, so the contents are
  // written out before the second job reads them.
  std::ofstream(root / "added") << test::noise(100'000, 3, 1);
  QuietDelegate second;
  runJob(second);
  ASSERT_EQ(second.heads.size(), 1u);
  EXPECT_NE(second.heads.front(), first.heads.front());
  EXPECT_EQ(restoreCheck(bucketUUID, output), 0) << output;
}

class AmazonDriveObjectMigratorTest : public AmazonDriveJobTest {
 protected:
  // The relative path picks the layout: a bare 40-character name is flat, "cc/" plus the full name
  // is half moved, and "bb/" plus the last 38 characters is current.
  void put(const std::string& relative, const std::string& contents) {
    VOG_ASSERT_OK(remote.writeData(bytesOf(contents), objectsDir() + "/" + relative, nullptr, nullptr)) << relative;
  }
  std::string objectsDir() const { return AmazonDriveObjectMigrator::objectsDir(target, kComputer); }
  // Sorted, so that comparisons don't depend on the listing order. A failed listing fails the test
  // and gives an empty list.
  std::vector<std::string> paths() {
    auto listed = remote.pathsOfObjectsAtPath(objectsDir(), nullptr);
    VOG_EXPECT_OK(listed);
    auto out = listed.value_or(std::vector<std::string>{});
    std::ranges::sort(out);
    return out;
  }
  // Any read error gives nullopt, not only a missing file.
  std::optional<std::string> marker() {
    auto data = remote.contentsOfFileAtPath(AmazonDriveObjectMigrator::objectsVersionPath(target, kComputer),
                                            nullptr, nullptr);
    if (!data) return std::nullopt;
    return std::string(data->begin(), data->end());
  }
  // Uses a new migrator for each call, so a second run can know of the first only through what is
  // stored outside the object.
  Result<void> migrate() {
    AmazonDriveObjectMigrator migrator;
    return migrator.migrate(target, kComputer, nullptr, delegate, 0, 0);
  }

  // Built with the fixture, before SetUp() stores the token, so it must not be used until SetUp()
  // is done. The base class's target already exists by then.
  AmazonDriveRemoteFS remote{target};
  QuietDelegate delegate;
};

TEST_F(AmazonDriveObjectMigratorTest, FlatObjectsMoveToTheCurrentLayoutOnceAndTheMarkerIsWritten) {
  const std::string a(40, 'a'), b = "bb" + std::string(38, '1'), c = "cc" + std::string(38, '2');
  put(a, "flat a");
  put("bb/" + b.substr(2), "already current");
  put("cc/" + c, "half moved: in its folder, old name");
  // One character short of a full name, so it is expected to stay where it is.
  put(std::string(39, 'd'), "odd name");
  ASSERT_FALSE(marker().has_value());

  VOG_ASSERT_OK(migrate());
  const std::string dir = objectsDir();
  // Four objects in and four out: a move leaves no copy under the old name. For example,
  // "cc/cc222..." becomes "cc/222...", with the folder supplying the first two characters.
  EXPECT_EQ(paths(), (std::vector<std::string>{dir + "/aa/" + a.substr(2), dir + "/bb/" + b.substr(2),
                                               dir + "/cc/" + c.substr(2), dir + "/" + std::string(39, 'd')}));
  auto text = marker();
  ASSERT_TRUE(text.has_value());
  // With exceptions turned off, malformed text gives a discarded value, which fails the comparison
  // below instead of throwing.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  EXPECT_EQ(doc, nlohmann::json({{"objects_version", 3}}));
  EXPECT_TRUE(delegate.statuses.empty());
  // The object list was rebuilt from the destination: its cache holds the moved objects.
  auto set = TargetObjectSet::create(target, StorageType::S3, kComputer, false, nullptr);
  ASSERT_TRUE(set.has_value()) << set.error().description();
  EXPECT_TRUE((*set)->containsSHA1(a));
  EXPECT_TRUE((*set)->containsSHA1(c));

  // A marker holding 3 skips the walk: no listing, no move.
  put(std::string(40, 'e'), "arrived later");
  // Drops the requests of the first walk and of the put() calls, so the loop sees only those of
  // the second migrate().
  fake->clearLog();
  VOG_ASSERT_OK(migrate());
  for (const auto& r : fake->requests()) {
    EXPECT_NE(r["method"], "PATCH") << r;
    if (r["method"] == "POST") {
      EXPECT_FALSE(r["path"].get<std::string>().ends_with("/children")) << r;
    }
  }
  // Had the walk run, this flat object would now be under "ee/".
  EXPECT_TRUE(remote.fileExistsAtPath(dir + "/" + std::string(40, 'e'), nullptr, nullptr).value_or(false));
}

TEST_F(AmazonDriveObjectMigratorTest, AnyOtherMarkerRunsTheWalk) {
  const std::string a(40, 'a');
  // One marker with another number, one without the key and one that doesn't parse.
  for (const char* content : {R"({"objects_version": 2})", R"({"other": 3})", "not json"}) {
    SCOPED_TRACE(content);
    put(a, "flat");
    ASSERT_TRUE(remote.writeData(bytesOf(content), AmazonDriveObjectMigrator::objectsVersionPath(target, kComputer),
                                 nullptr, nullptr)
                    .has_value());
    VOG_ASSERT_OK(migrate());
    // The fallbacks are the opposite of what is expected, true here and false on the next line, so
    // a failed request fails the check too.
    EXPECT_FALSE(remote.fileExistsAtPath(objectsDir() + "/" + a, nullptr, nullptr).value_or(true));
    EXPECT_TRUE(remote.fileExistsAtPath(objectsDir() + "/aa/" + a.substr(2), nullptr, nullptr).value_or(false));
    EXPECT_EQ(nlohmann::json::parse(marker().value_or(""), nullptr, false), nlohmann::json({{"objects_version", 3}}));
    // Clears the destination name, so that the next round's move starts from the flat object
    // alone.
    VOG_ASSERT_OK(remote.removeItemAtPath(objectsDir() + "/aa/" + a.substr(2), nullptr));
  }
}

TEST_F(AmazonDriveObjectMigratorTest, AFailedMoveEndsTheWalkButTheMarkerIsStillWritten) {
  put(std::string(40, 'a'), "flat a");
  put(std::string(40, 'b'), "flat b");
  // Set only after both put() calls, so that seeding the drive is not affected. The 403 must come
  // back from migrate() as Forbidden.
  fake->fault("POST", "/children$", 403, R"({"message":"not allowed"})", "application/json");
  auto result = migrate();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), ErrorCode::Forbidden);
  // As the marker now holds 3, a later migrate() would skip the walk and not try these moves
  // again.
  EXPECT_EQ(nlohmann::json::parse(marker().value_or(""), nullptr, false), nlohmann::json({{"objects_version", 3}}));
  // The object the walk stopped at stays readable where it was.
  EXPECT_EQ(paths().size(), 2u);
}

}  // namespace
}  // namespace vog
