// The Amazon Drive folder lister against the loopback stand-in: the query it
// sends, paging with the count check and restarts, not-found pages, the
// single-name cache files (hit, stale, whole-listing file), and what the
// client sees when a node is renamed or removed between two listings.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/amazondrive/AmazonDrive.h"
#include "destinations/amazondrive/AmazonDriveFolderLister.h"
#include "destinations/amazondrive/AmazonDriveTestSupport.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

namespace fs = std::filesystem;
using test::CountingTokens;

constexpr const char* kRoot = "rootNode0000000000000001";
constexpr const char* kTarget = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

class AmazonDriveFolderListerTest : public test::AmazonDriveTestBase {
 protected:
  std::string metadataURL() const { return fake->base() + "/drive/v1/"; }
  AmazonDriveFolderLister lister(std::optional<std::string> name, const std::string& folderId = kRoot) {
    return AmazonDriveFolderLister("refresh-token", kTarget, metadataURL(), "/", folderId, std::move(name), tokens,
                                   nullptr);
  }
  nlohmann::json mknodes(const std::vector<std::string>& names, const std::string& parent = kRoot,
                         const std::string& kind = "FILE") {
    return fake->control("mknodes", {{"parent", parent}, {"names", names}, {"kind", kind}});
  }
  int childQueries() { return fake->count("GET", "/children$"); }

  CountingTokens tokens;
};

TEST_F(AmazonDriveFolderListerTest, ANameWithBlanksAndPlusIsEscapedIntoTheFilter) {
  mknodes({"a b+c", "other"});
  auto item = lister("a b+c").amazonDriveItem();
  ASSERT_TRUE(item.has_value()) << item.error().localizedDescription();
  EXPECT_EQ((*item)["name"], "a b+c");
  auto log = fake->requests();
  bool seen = false;
  for (const auto& r : log) {
    if (r["path"] == fmt::format("/drive/v1/nodes/{}/children", kRoot)) {
      EXPECT_EQ(r["query"], "filters=name:a%5C%20b+c");
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(AmazonDriveFolderListerTest, PagesAreGatheredAndAMiscountStartsTheListingOver) {
  std::vector<std::string> names;
  for (int i = 0; i < 450; ++i) names.push_back(fmt::format("n{:03}", i));
  mknodes(names);

  auto all = lister(std::nullopt).amazonDriveItems();
  ASSERT_TRUE(all.has_value()) << all.error().localizedDescription();
  EXPECT_EQ(all->size(), 450u);
  EXPECT_EQ(childQueries(), 3);  // 200 + 200 + 50
  EXPECT_TRUE(recordedSleeps().empty());

  // One listing whose total disagrees with its "count" is started over from
  // the first page after 5 seconds.
  fake->clearLog();
  fake->control("miscount", {{"times", 3}});  // every page of one listing
  auto again = lister(std::nullopt).amazonDriveItems();
  ASSERT_TRUE(again.has_value()) << again.error().localizedDescription();
  EXPECT_EQ(again->size(), 450u);
  EXPECT_EQ(recordedSleeps(), std::vector<double>{5.0});
  EXPECT_EQ(childQueries(), 6);
  for (const auto& r : fake->requests()) {
    if (r["path"] != fmt::format("/drive/v1/nodes/{}/children", kRoot)) continue;
    const std::string q = r["query"];
    EXPECT_TRUE(q.empty() || q == "startToken=200" || q == "startToken=400") << q;
  }

  // A listing that never agrees gives up after the bounded restarts.
  sleeps.clear();
  fake->control("miscount", {{"times", 1000}});
  auto never = lister(std::nullopt).amazonDriveItems();
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().code(), -1);
  EXPECT_TRUE(std::regex_match(never.error().localizedDescription(),
                               std::regex("actual total \\d+ is not equal to expected total \\d+")))
      << never.error().localizedDescription();
  EXPECT_EQ(static_cast<int>(recordedSleeps().size()), AmazonDriveFolderLister::kMaximumRestarts);
}

TEST_F(AmazonDriveFolderListerTest, AFolderTheServiceDoesNotKnowListsAsEmptyAndDuplicatesAreRefused) {
  auto none = lister(std::nullopt, "noSuchFolder").amazonDriveItems();
  ASSERT_TRUE(none.has_value()) << none.error().localizedDescription();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(recordedSleeps().empty());

  auto missing = lister("absent").amazonDriveItem();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), -2);
  EXPECT_EQ(missing.error().localizedDescription(), "Amazon Drive item //absent not found");

  mknodes({"twin", "twin"});
  auto twins = lister("twin").amazonDriveItem();
  ASSERT_FALSE(twins.has_value());
  EXPECT_EQ(twins.error().code(), -1);
  EXPECT_EQ(twins.error().localizedDescription(), "multiple items named twin found at /");
}

TEST_F(AmazonDriveFolderListerTest, SingleNameAnswersAreCachedForTenMinutes) {
  mknodes({"kept", "other"});
  VOG_ASSERT_OK(lister("kept").amazonDriveItem());
  const std::string file = AmazonDriveFolderLister::cachePathForTargetUUID(kTarget, kRoot, std::string("kept"));
  EXPECT_EQ(file, (library.cache() / kTarget / "amazondrivecache" / kRoot / "item_kept").string());
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(childQueries(), 1);

  // A hit makes no call.
  auto hit = lister("kept").amazonDriveItem();
  VOG_ASSERT_OK(hit);
  EXPECT_EQ((*hit)["name"], "kept");
  EXPECT_EQ(childQueries(), 1);

  // A file over 600 seconds old is deleted and the service asked again, which writes a new file.
  // (One second over: time() reads a coarse clock that may still show the
  // second before the one gettimeofday shows.)
  struct timeval old[2];
  ::gettimeofday(&old[0], nullptr);
  old[0].tv_sec -= 601;
  old[1] = old[0];
  ASSERT_EQ(::utimes(file.c_str(), old), 0);
  VOG_ASSERT_OK(lister("kept").amazonDriveItem());
  EXPECT_EQ(childQueries(), 2);
  EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(file), std::chrono::seconds(60));

  // Whole listings are never written, so each asks the service.
  VOG_ASSERT_OK(lister(std::nullopt).amazonDriveItems());
  VOG_ASSERT_OK(lister(std::nullopt).amazonDriveItems());
  EXPECT_EQ(childQueries(), 4);
  EXPECT_FALSE(fs::exists(AmazonDriveFolderLister::cachePathForTargetUUID(kTarget, kRoot, std::nullopt)));

  // A whole-listing file that is there answers a single name without a call.
  std::ofstream(AmazonDriveFolderLister::cachePathForTargetUUID(kTarget, kRoot, std::nullopt))
      << R"([{"id":"x1","name":"listed","kind":"FILE"},{"id":"x2","name":"also","kind":"FILE"}])";
  auto fromWhole = lister("also").amazonDriveItem();
  VOG_ASSERT_OK(fromWhole);
  EXPECT_EQ((*fromWhole)["id"], "x2");
  EXPECT_EQ(childQueries(), 4);

  // A whole-listing file without the name answers that there is none.
  EXPECT_FALSE(lister("other").amazonDriveItem().has_value());
  EXPECT_EQ(childQueries(), 4);

  // An unparsable file is treated as absent.
  fs::remove(AmazonDriveFolderLister::cachePathForTargetUUID(kTarget, kRoot, std::nullopt));
  std::ofstream(file) << "not json";
  VOG_ASSERT_OK(lister("kept").amazonDriveItem());
  EXPECT_EQ(childQueries(), 5);

  // Names and identifiers from the service cannot place a file outside the cache.
  const std::string odd = AmazonDriveFolderLister::cachePathForTargetUUID(kTarget, "..", std::string("../x/y"));
  EXPECT_EQ(odd, AmazonDriveFolderLister::cachePathForTargetUUID(kTarget) + "/%2E%2E/item_..%2Fx%2Fy");
}

TEST_F(AmazonDriveFolderListerTest, ACachedAnswerIsCompactWhateverTheServiceAddsToANode) {
  // A node carrying a member nested 500 deep: written with indentation its
  // cache file would grow with the square of the depth.
  fake->control("mknodes", {{"parent", kRoot}, {"names", {"deep"}}, {"kind", "FILE"}, {"nest", 500}});
  auto item = lister("deep").amazonDriveItem();
  ASSERT_TRUE(item.has_value()) << item.error().localizedDescription();
  const std::string file = AmazonDriveFolderLister::cachePathForTargetUUID(kTarget, kRoot, std::string("deep"));
  ASSERT_TRUE(fs::exists(file));
  EXPECT_LT(fs::file_size(file), 1000u);
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(text.find("properties"), std::string::npos) << text;
  // The entry answers the next look-up with what the client reads.
  auto hit = lister("deep").amazonDriveItem();
  VOG_ASSERT_OK(hit);
  EXPECT_EQ((*hit)["id"], (*item)["id"]);
  EXPECT_EQ((*hit)["contentProperties"]["size"], 0);
  EXPECT_EQ(childQueries(), 1);
}

TEST_F(AmazonDriveFolderListerTest, ANodeRenamedOrRemovedBetweenTwoListings) {
  AmazonDrive drive(kTarget, "refresh-token", tokens);
  VOG_ASSERT_OK(drive.writeData(test::bytesOf("one"), "/dir/a", nullptr, nullptr));
  VOG_ASSERT_OK(drive.writeData(test::bytesOf("two"), "/dir/b", nullptr, nullptr));
  ASSERT_TRUE(drive.fileExistsAtPath("/dir/a", static_cast<std::uint64_t*>(nullptr), nullptr).value_or(false));
  ASSERT_TRUE(drive.fileExistsAtPath("/dir/b", static_cast<std::uint64_t*>(nullptr), nullptr).value_or(false));

  // Another process renames a and trashes b behind this client's back.
  std::string idA, idB;
  for (const auto& n : fake->control("nodes")) {
    if (n["name"] == "a") idA = n["id"];
    if (n["name"] == "b") idB = n["id"];
  }
  fake->control("rename", {{"id", idA}, {"name", "renamed"}});
  AmazonDrive other(kTarget, "refresh-token", tokens);
  {
    test::ScratchLibrary otherLibrary;  // the other process's own cache
    VOG_ASSERT_OK(other.removeItemAtPath("/dir/b", nullptr));
  }

  // Listings of the whole folder ask the service and see the change at once.
  EXPECT_EQ(drive.contentsOfDirectoryAtPath("/dir", nullptr).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{"renamed"});
  // The single-name cache still answers for a while: the old name resolves
  // to the node, whose content is still the file's.
  EXPECT_EQ(test::textOf(drive.contentsOfFileAtPath("/dir/a", nullptr, nullptr).value_or(Bytes())), "one");
  // The trashed node's content is gone: its read fails as not found.
  auto gone = drive.contentsOfFileAtPath("/dir/b", nullptr, nullptr);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code(), -2);
  // An object listing drops the cache and reflects the service.
  auto objects = drive.objectsAtPath("/dir", nullptr);
  VOG_ASSERT_OK(objects);
  ASSERT_EQ(objects->size(), 1u);
  EXPECT_EQ(objects->front().path(), "/dir/renamed");
  EXPECT_FALSE(drive.fileExistsAtPath("/dir/a", static_cast<std::uint64_t*>(nullptr), nullptr).value_or(true));
  EXPECT_FALSE(drive.fileExistsAtPath("/dir/b", static_cast<std::uint64_t*>(nullptr), nullptr).value_or(true));
  EXPECT_TRUE(drive.fileExistsAtPath("/dir/renamed", static_cast<std::uint64_t*>(nullptr), nullptr).value_or(false));
}

}  // namespace
}  // namespace vog
