// The one-time move of a Dropbox destination's objects from the older
// two-level layout to the current one, on the Dropbox fake with fixtures
// written by tests/support/make_dropbox_legacy_layout.py: what moves and what
// stays, the marker, the rebuilt object-list cache, the status text, and the
// failures that keep or skip the marker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/DropboxObjectMigrator.h"
#include "groundwork/http/RetryEngine.h"
#include "groundwork/shared/Log.h"
#include "repository/BlobKey.h"
#include "repository/StorageTestSupport.h"
#include "repository/TargetObjectSet.h"
#include "support/ProviderFake.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

// Stands in for the backup job that a migration reports to. It records status texts and can refuse
// one, while the remaining callbacks accept and discard what they are told, so a test sees only
// the status traffic.
class MigrationOwner : public CommitterDelegate {
 public:
  // Answering false means a transient error is not retried on this delegate's word, so it can
  // surface as a failure.
  bool committerShouldRetryOnTransientError(Error&) override { return false; }
  Result<PauseAnswer> committerPauseRequested() override { return PauseAnswer{}; }
  Result<void> committerAddedToTotal(std::uint64_t) override { return {}; }
  Result<void> committerStatusMessageDidChange(const std::string& message) override {
    // The refusal comes before the push, so a refused message never shows up in `statuses`.
    if (refuse) return fail("BackupWorkerErrorDomain", ErrorCode::AbortRequested, "abort requested");
    statuses.push_back(message);
    return {};
  }
  Result<void> committerAddedToTransferred(std::uint64_t, bool, std::optional<HTTPThrottle>*) override { return {}; }
  void committerSubtractedFromTransferred(std::uint64_t) override {}
  void headBlobKeyForBucket(const Bucket&, const std::optional<BlobKey>&, const BlobKey&, bool) override {}
  void headBlobKeyWasDeletedForBucket(const Bucket&) override {}
  void bucketCommitterDidSucceedForBucketUUID(const std::string&) override {}
  void bucketCommitterDidFailForBucketUUID(const std::string&, const Error&) override {}

  bool refuse = false;
  std::vector<std::string> statuses;
};

// Each test gets its own computer folder below one shared fake, writes a layout there, runs the
// migrator and then inspects the files on disk. Because the fake outlives a test, isolation rests
// on the folder name and not on a cleanup.
class DropboxObjectMigratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = test::ProviderFake::shared(test::ProviderFake::Kind::Dropbox, &failure_);
    // Without the fake the setup stops here and `fake_` stays null, which is why each test checks
    // it first and skips with the reason in `failure_`.
    if (fake_ == nullptr) return;
    test::useInMemoryKeychain();
    // Retry waits become no-ops so that failures don't slow the run. The hook is static and would
    // outlive this fixture, hence the matching call in TearDown.
    RetryEngine::setSleeperForTesting([](double) {});
    // A fresh number on every call, so the first one ends in 000000000001 and the next in
    // 000000000002. A test may therefore call SetUp again to get an untouched folder.
    computer_ = fmt::format("0C0C0C0C-1111-2222-3333-{:012d}", ++counter_);
    target_ = test::makeTarget("dropbox://dropbox/migration", "0C0C0C0C-AAAA-BBBB-CCCC-DDDDDDDDDDDD");
    VOG_ASSERT_OK(target_.setSecret("dropbox-token", {}));
  }
  void TearDown() override { RetryEngine::setSleeperForTesting({}); }

  // The "migration" part has to agree with the path in the target's URL and with the --prefix
  // given to the fixture script, or the tests would look in a different folder from the migrator.
  fs::path computerDir() const { return fake_->root() / "migration" / computer_; }
  fs::path objectsDir() const { return computerDir() / "objects"; }

  // Writes the fixture and answers its manifest (SHA-1 -> layout).
  nlohmann::json makeFixture(const std::string& extra = "") {
    // `extra` goes into the command line as it stands, so a caller must quote any value the shell
    // would split or interpret, such as the JSON of a marker.
    const std::string cmd =
        fmt::format("{} {} --root {} --prefix /migration --computer {} {}", test::stdlibPython3(),
                    test::shellQuoted((test::supportDir() / "make_dropbox_legacy_layout.py").string()),
                    test::shellQuoted(fake_->root().string()), computer_, extra);
    int status = -1;
    const std::string out = test::runCommand(cmd, &status);
    EXPECT_EQ(status, 0) << out;
    return nlohmann::json::parse(out, nullptr, false)["objects"];
  }

  Result<void> migrate(MigrationOwner& owner) {
    auto migrator = ObjectLayoutMigrator::newMigratorForTargetType(kTargetDropbox);
    // Checks that the factory picks the Dropbox migrator for this target type, since the call
    // below goes through the base interface.
    EXPECT_NE(dynamic_cast<DropboxObjectMigrator*>(migrator.get()), nullptr);
    return migrator->migrate(target_, computer_, nullptr, owner, 0, 0);
  }

  // A missing file reads as an empty string, which does not parse as JSON and so can't pass for a
  // marker.
  std::string marker() const {
    std::ifstream in(computerDir() / "objectsversion.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Requests of the fake since the last reset whose path contains `what`.
  int requestsTo(const std::string& what) {
    int n = 0;
    const nlohmann::json log = fake_->log();
    // Adds each comparison as 0 or 1; an entry without a path counts as an empty one.
    for (const auto& r : log["requests"]) n += r.value("path", "").find(what) != std::string::npos;
    return n;
  }

  test::ScratchLibrary library_;
  test::ProviderFake* fake_ = nullptr;
  std::string failure_;
  std::string computer_;
  Target target_ = test::makeTarget("dropbox://dropbox/none");
  // Static because gtest builds a new fixture object for each test; a plain member would restart
  // at zero and hand out the same folder again.
  static inline int counter_ = 0;
};

TEST_F(DropboxObjectMigratorTest, MovesTwoLevelObjectsLeavesTheRestAndWritesTheMarkerAfterTheCache) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  const nlohmann::json manifest = makeFixture("--flat 2 --two-level 6 --current 2 --marker '{\"objects_version\": 2}'");
  // 2 flat + 6 two-level + 2 current objects.
  ASSERT_EQ(manifest.size(), 10u);
  MigrationOwner owner;
  auto migrated = migrate(owner);
  ASSERT_TRUE(migrated.has_value()) << migrated.error().description();

  for (const auto& [sha1, layout] : manifest.items()) {
    // A SHA-1 starting "abcdef" belongs at objects/ab/cdef..., while the older layout had it at
    // objects/ab/cd/ef...
    const fs::path current = objectsDir() / sha1.substr(0, 2) / sha1.substr(2);
    const fs::path flat = objectsDir() / sha1;
    if (layout == "flat") {
      EXPECT_TRUE(fs::is_regular_file(flat)) << sha1;
      EXPECT_FALSE(fs::exists(current)) << sha1;
    } else {
      EXPECT_TRUE(fs::is_regular_file(current)) << sha1 << " " << layout;
      EXPECT_FALSE(fs::exists(objectsDir() / sha1.substr(0, 2) / sha1.substr(2, 2) / sha1.substr(4))) << sha1;
    }
  }
  // One character short of a 40-digit SHA-1, so the walk must neither move this file nor fail on
  // it.
  EXPECT_TRUE(fs::is_regular_file(objectsDir() / std::string(39, 'x')));
  // The emptied two-level folders are gone: only objects and no folders remain below objects/<2>.
  for (const auto& entry : fs::recursive_directory_iterator(objectsDir())) {
    if (entry.is_directory()) {
      // A folder such as objects/ab passes because its parent is objects; a leftover objects/ab/cd
      // would fail.
      EXPECT_EQ(entry.path().parent_path(), objectsDir()) << entry.path();
    }
  }
  EXPECT_EQ(nlohmann::json::parse(marker(), nullptr, false), nlohmann::json({{"objects_version", 3}}));
  // Six objects moved but one message: the text is sent once per migration, not per object.
  ASSERT_EQ(owner.statuses.size(), 1u);
  EXPECT_EQ(owner.statuses[0], DropboxObjectMigrator::kStatusMessage);

  // The object list was rebuilt before the marker: it is read from the cache
  // without a listing, and names every object, flat ones included.
  fake_->reset();
  auto set = TargetObjectSet::create(target_, StorageType::S3, computer_, false, nullptr);
  ASSERT_TRUE(set.has_value()) << set.error().description();
  EXPECT_EQ(requestsTo("list_folder"), 0);
  for (const auto& [sha1, layout] : manifest.items()) EXPECT_TRUE((*set)->containsSHA1(sha1)) << sha1;

  // The next job finds the marker and lists nothing.
  fake_->reset();
  MigrationOwner again;
  VOG_ASSERT_OK(migrate(again));
  EXPECT_EQ(requestsTo("list_folder"), 0);
  EXPECT_TRUE(again.statuses.empty());
}

TEST_F(DropboxObjectMigratorTest, AMarkerThatIsNotThreeRunsTheWalk) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  // In turn: a lower number, a missing key, text that isn't JSON, and a value of the wrong type.
  // None may be taken for version 3 or end the migration with an error.
  for (const char* text : {"{\"objects_version\": 1}", "{\"other\": 3}", "not json", "{\"objects_version\": \"three\"}"}) {
    // Moves on to a new computer folder; otherwise the marker and objects of the previous pass
    // would still be there.
    SetUp();
    const nlohmann::json manifest =
        makeFixture(fmt::format("--flat 0 --two-level 1 --current 0 --marker {}", test::shellQuoted(text)));
    MigrationOwner owner;
    VOG_ASSERT_OK(migrate(owner)) << text;
    const std::string sha1 = manifest.items().begin().key();
    EXPECT_TRUE(fs::is_regular_file(objectsDir() / sha1.substr(0, 2) / sha1.substr(2))) << text;
    // The status text shows that the walk really ran and the marker didn't cut it short.
    EXPECT_EQ(owner.statuses.size(), 1u) << text;
  }
}

TEST_F(DropboxObjectMigratorTest, ADestinationWithNothingToMoveGetsTheMarkerWithoutAStatusText) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  MigrationOwner owner;  // no objects folder, no marker
  VOG_ASSERT_OK(migrate(owner));
  EXPECT_EQ(nlohmann::json::parse(marker(), nullptr, false)["objects_version"], 3);
  EXPECT_TRUE(owner.statuses.empty());
}

TEST_F(DropboxObjectMigratorTest, AnUnexpectedItemEndsTheWalkButTheMarkerIsWrittenSoTheJobFailsOnce) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  // All counts are zero, so the bad item is the only thing that can cause the error.
  makeFixture("--flat 0 --two-level 0 --current 0 --bad-item");
  MigrationOwner owner;
  auto migrated = migrate(owner);
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().domain(), DropboxObjectMigrator::errorDomain());
  EXPECT_NE(migrated.error().description().find("expected 36-character filename"), std::string::npos)
      << migrated.error().description();
  EXPECT_EQ(nlohmann::json::parse(marker(), nullptr, false)["objects_version"], 3);
  MigrationOwner next;
  // The bad item is still in place, yet this run succeeds because the marker from the failed run
  // is found first.
  VOG_EXPECT_OK(migrate(next));
}

TEST_F(DropboxObjectMigratorTest, AStopAtTheStatusTextEndsWithoutMovingOrMarking) {
  if (fake_ == nullptr) VOG_SKIP_FOR_MISSING_PEER(failure_);
  // No marker is written by the fixture, so the check below can't be met by one that was there
  // before.
  const nlohmann::json manifest = makeFixture("--flat 0 --two-level 2 --current 0");
  MigrationOwner owner;
  owner.refuse = true;
  auto migrated = migrate(owner);
  ASSERT_FALSE(migrated.has_value());
  EXPECT_EQ(migrated.error().code(), ErrorCode::AbortRequested);
  // With no marker left behind, a later job starts the migration again.
  EXPECT_FALSE(fs::exists(computerDir() / "objectsversion.json"));
  // Both objects still sit at their two-level paths, so the status text must be accepted before
  // the first move.
  for (const auto& [sha1, layout] : manifest.items())
    EXPECT_TRUE(fs::is_regular_file(objectsDir() / sha1.substr(0, 2) / sha1.substr(2, 2) / sha1.substr(4)));
}

}  // namespace
}  // namespace vog
