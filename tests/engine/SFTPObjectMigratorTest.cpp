// The SFTP object-layout migration on a loopback sshd, from a fixture that a
// python3 script lays out in the older layouts straight on the server's disk.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/SFTPObjectMigrator.h"
#include "repository/StorageTestSupport.h"
#include "support/PeerProcess.h"
#include "support/ResultAssertions.h"
#include "support/SSHTestServer.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

namespace fs = std::filesystem;
// Names both the folder under dest that the tests fill and the prefix of this computer's files in
// dest/temp.
constexpr const char* kMigratorComputer = "C0000001-AAAA-4BBB-8CCC-DDDDDDDDDDDD";

// Stands in for the job that owns the migration: it keeps each status message and agrees to
// retries, so a test can tell from the statuses whether a walk was announced.
class StatusOwner final : public CommitterDelegate {
 public:
  bool committerShouldRetryOnTransientError(Error&) override { return true; }
  Result<PauseAnswer> committerPauseRequested() override { return PauseAnswer{}; }
  Result<void> committerAddedToTotal(std::uint64_t) override { return {}; }
  Result<void> committerStatusMessageDidChange(const std::string& message) override {
    // Kept before the refusal, so a refused message is still listed in statuses.
    statuses.push_back(message);
    // The code -7 is what the stop test looks for in migrate's result, to know that the delegate's
    // own error came through.
    if (refuse) return fail("BackupWorkerErrorDomain", -7, "abort requested");
    return {};
  }
  Result<void> committerAddedToTransferred(std::uint64_t, bool, std::optional<HTTPThrottle>*) override { return {}; }
  void committerSubtractedFromTransferred(std::uint64_t) override {}
  void headBlobKeyForBucket(const Bucket&, const std::optional<BlobKey>&, const BlobKey&, bool) override {}
  void headBlobKeyWasDeletedForBucket(const Bucket&) override {}
  void bucketCommitterDidSucceedForBucketUUID(const std::string&) override {}
  void bucketCommitterDidFailForBucketUUID(const std::string&, const Error&) override {}
  std::vector<std::string> statuses;
  bool refuse = false;
};

class RetryYes final : public TargetConnectionDelegate {
 public:
  bool targetConnectionShouldRetryOnTransientError(Error&) override { return true; }
};

class SFTPObjectMigratorTest : public ::testing::Test {
 protected:
  // Skips the test where no sshd can be started. The target's /dest and base lead to the same
  // folder, one over SFTP and one on the local disk, so the tests can lay out and check files
  // without going through the code under test.
  void SetUp() override {
    test::useInMemoryKeychain();
    std::string reason;
    ssh = test::SSHTestServer::start(&reason);
    if (!ssh) VOG_SKIP_FOR_MISSING_PEER(reason);
    target.emplace(test::makeTarget(ssh->endpoint() + "/dest", test::kTargetUUID));
    VOG_ASSERT_OK(target->setSecret(ssh->userKeyPath().string(), {}));
    base = ssh->dataDir() / "dest" / kMigratorComputer;
    objects = base / "objects";
  }
  // sha1 -> layout
  std::map<std::string, std::string> makeOldLayout(int count) {
    std::map<std::string, std::string> made;
    // The script prints pairs of words, the SHA1 and the layout it was stored in. Output that
    // holds no pair gives an empty map, which the caller's size check catches.
    std::istringstream lines(
        test::runCommand(fmt::format("{} {} make {} {}", test::stdlibPython3(),
                                     test::shellQuoted((test::supportDir() / "sftp_old_layout.py").string()),
                                     test::shellQuoted(objects.string()), count)));
    std::string sha1, layout;
    while (lines >> sha1 >> layout) made[sha1] = layout;
    return made;
  }
  // sha1 -> size, of the objects in the current layout
  std::map<std::string, std::string> currentLayout() {
    std::map<std::string, std::string> found;
    // The second word stays text because the script can answer CORRUPT in place of a size.
    std::istringstream lines(test::runCommand(fmt::format(
        "{} {} check {}", test::stdlibPython3(),
        test::shellQuoted((test::supportDir() / "sftp_old_layout.py").string()), test::shellQuoted(objects.string()))));
    std::string sha1, size;
    while (lines >> sha1 >> size) found[sha1] = size;
    return found;
  }
  Result<void> migrate(StatusOwner& owner) {
    // Taken from the factory by target type, so each call also checks that an SFTP target gets
    // this migrator. It is new each time: what stops a later walk has to be the marker on the
    // server, not something the object remembers.
    auto migrator = ObjectLayoutMigrator::newMigratorForTargetType(kTargetSFTP);
    EXPECT_NE(dynamic_cast<SFTPObjectMigrator*>(migrator.get()), nullptr);
    RetryYes retry;
    return migrator->migrate(*target, kMigratorComputer, &retry, owner, 0, 0);
  }
  void writeMarker(const std::string& text) {
    // An ofstream makes no folders, and without base the marker would silently not be written.
    fs::create_directories(base);
    std::ofstream(base / "objectsversion.json") << text;
  }

  // Declared first, so it exists before SetUp runs and is destroyed after the server and the
  // target.
  test::ScratchLibrary library;
  std::unique_ptr<test::SSHTestServer> ssh;
  std::optional<Target> target;
  fs::path base;
  fs::path objects;
};

TEST_F(SFTPObjectMigratorTest, OlderLayoutsEndInTheCurrentOneAndTheMarkerStopsLaterWalks) {
  const auto made = makeOldLayout(40);
  // The script lays out one object more than the count it is given.
  ASSERT_EQ(made.size(), 41u);
  StatusOwner owner;
  auto migrated = migrate(owner);
  ASSERT_TRUE(migrated.has_value()) << migrated.error().localizedDescription();

  const auto found = currentLayout();
  EXPECT_EQ(found.size(), made.size());
  for (const auto& [sha1, layout] : made) {
    ASSERT_TRUE(found.contains(sha1)) << sha1 << " (" << layout << ")";
    EXPECT_NE(found.at(sha1), "CORRUPT") << sha1;
    // Both older places must be empty. An object abcd... may have lain flat as objects/abcd... or
    // in the folder objects/ab/cd; it now belongs in objects/ab under its other 38 characters, so
    // a folder named cd there can only be a leftover.
    EXPECT_FALSE(fs::exists(objects / sha1)) << sha1;
    EXPECT_FALSE(fs::exists(objects / sha1.substr(0, 2) / sha1.substr(2, 2))) << "emptied folder left: " << sha1;
  }
  EXPECT_TRUE(fs::exists(objects / std::string(39, 'x')));  // not an object: left in place
  // Parsing without exceptions turns a missing or broken marker into a discarded value, which
  // fails the comparison below instead of throwing.
  auto marker = nlohmann::json::parse(test::readText(base / "objectsversion.json"), nullptr, false);
  EXPECT_EQ(marker, nlohmann::json({{"objects_version", 3}}));
  // One message for the whole walk, not one for each object moved.
  EXPECT_EQ(owner.statuses, std::vector<std::string>{"Migrating SFTP objects to subdirectories"});

  // With the marker in place, objects laid out the old way stay where they are.
  std::ofstream(objects / std::string(40, 'a')) << "late";
  StatusOwner later;
  VOG_ASSERT_OK(migrate(later));
  EXPECT_TRUE(fs::exists(objects / std::string(40, 'a')));
  EXPECT_TRUE(later.statuses.empty());
}

TEST_F(SFTPObjectMigratorTest, OnlyAMarkerHoldingThreeSkipsTheWalk) {
  const std::string flat(40, 'b');
  struct Row {
    std::string marker;  // "" for none
    bool walks;
  };
  // The walk is skipped only for the right key with the right number; an older number, another
  // key, unreadable text and no file at all each lead to a walk.
  for (const Row& row : std::vector<Row>{{R"({"objects_version": 3})", false},
                                         {R"({"objects_version": 2})", true},
                                         {R"({"version": 3})", true},
                                         {"not json", true},
                                         {"", true}}) {
    SCOPED_TRACE(row.marker);
    // Clears the marker and the moved object of the row before; a marker left from it would decide
    // this row's outcome.
    fs::remove_all(base);
    fs::create_directories(objects);
    std::ofstream(objects / flat) << "x";
    if (!row.marker.empty()) writeMarker(row.marker);
    StatusOwner owner;
    VOG_ASSERT_OK(migrate(owner));
    // Forty b's move to objects/bb/ plus the other 38, so this path exists exactly when the walk
    // ran.
    EXPECT_EQ(fs::exists(objects / "bb" / flat.substr(2)), row.walks);
    EXPECT_EQ(fs::exists(base / "objectsversion.json"), true);
  }

  // No objects folder at all: the marker is written and no status is shown.
  fs::remove_all(base);
  StatusOwner owner;
  VOG_ASSERT_OK(migrate(owner));
  EXPECT_TRUE(fs::exists(base / "objectsversion.json"));
  EXPECT_TRUE(owner.statuses.empty());
}

TEST_F(SFTPObjectMigratorTest, AnUnexpectedItemStopsTheWalkOnceAndAStopBeforeTheFirstMoveLeavesNoMarker) {
  // A stop request at the status text: nothing moves, no marker, the next job tries again.
  fs::create_directories(objects / "ab" / "cd");
  // A flat object that a walk would move, so its staying in place shows that the stop came first.
  std::ofstream(objects / std::string(40, 'c')) << "c";
  StatusOwner stopping;
  stopping.refuse = true;
  auto stopped = migrate(stopping);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code(), -7);
  EXPECT_TRUE(fs::exists(objects / std::string(40, 'c')));
  EXPECT_FALSE(fs::exists(base / "objectsversion.json"));

  // A 37-character name inside a two-level folder fails the walk; the marker
  // is still written, so only this job fails.
  const std::string odd(37, 'e');
  fs::create_directories(objects / "ab" / "cd");
  std::ofstream(objects / "ab" / "cd" / odd) << "odd";
  // Leaves the odd name as the only file for the walk to meet.
  fs::remove(objects / std::string(40, 'c'));
  StatusOwner owner;
  auto failed = migrate(owner);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().isErrorWithDomain("SFTPObjectMigratorErrorDomain", -1));
  // The folders ab and cd already hold 4 of the 40 characters, so 36 are expected and 37 is one
  // too many.
  EXPECT_EQ(failed.error().localizedDescription(),
            fmt::format("unexpected item '{}' in {}/ab/cd (expected 36-character filename)", odd, objects.string()));
  EXPECT_TRUE(fs::exists(base / "objectsversion.json"));
  StatusOwner next;
  // The odd file is still there; this job succeeds because the marker spares it the walk.
  VOG_EXPECT_OK(migrate(next));
}

TEST_F(SFTPObjectMigratorTest, EveryJobFirstClearsTheComputersLeftoverTemporaries) {
  // What an upload cut before its rename leaves, and one of another computer.
  const fs::path temp = ssh->dataDir() / "dest" / "temp";
  fs::create_directories(temp);
  const std::string mine = std::string(kMigratorComputer) + ".4F1A2B3C-0000-4000-8000-000000000001";
  const std::string theirs = "C0000002-AAAA-4BBB-8CCC-DDDDDDDDDDDD.4F1A2B3C-0000-4000-8000-000000000002";
  for (const std::string& name : {mine, theirs}) std::ofstream(temp / name) << "partial";
  // With a current marker there is no walk, so the clearing has to happen apart from it.
  writeMarker(R"({"objects_version": 3})");
  StatusOwner owner;
  VOG_ASSERT_OK(migrate(owner));
  EXPECT_FALSE(fs::exists(temp / mine));
  EXPECT_TRUE(fs::exists(temp / theirs));
}

TEST(SFTPObjectMigratorPathTest, FinalPathSplitsTheSHA1) {
  // value_or turns an error into an empty path, which fails the comparison instead of ending the
  // test.
  EXPECT_EQ(SFTPObjectMigrator::finalObjectPathForSHA1("/o", std::string(40, 'f')).value_or(""),
            "/o/ff/" + std::string(38, 'f'));
  auto bad = SFTPObjectMigrator::finalObjectPathForSHA1("/o", "abc");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().localizedDescription(), "sha1 length 3 is not 40");
}

}  // namespace
}  // namespace vog
