// The Amazon Drive client against the loopback stand-in: endpoint discovery
// and its cache file, the root folder, path resolution through files,
// writes that create folders and overwrite on a name conflict, object
// records, removal to the trash, sizes, and the one fresh look-up after a
// download that finds the node gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "destinations/amazondrive/AmazonDrive.h"
#include "destinations/amazondrive/AmazonDriveEndpoint.h"
#include "destinations/amazondrive/AmazonDriveTestSupport.h"
#include "groundwork/shared/JSON.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

namespace fs = std::filesystem;
using test::bytesOf;
using test::CountingTokens;
using test::textOf;

constexpr const char* kDriveTarget = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

class AmazonDriveTest : public test::AmazonDriveTestBase {
 protected:
  std::unique_ptr<AmazonDrive> client() { return std::make_unique<AmazonDrive>(kDriveTarget, "refresh-token", tokens); }
  std::string idOf(const std::string& name) {
    for (const auto& n : fake->control("nodes"))
      if (n["name"] == name && n["status"] == "AVAILABLE") return n["id"];
    return {};
  }
  CountingTokens tokens;
};

TEST_F(AmazonDriveTest, TheEndpointIsDiscoveredOnceAndKeptInItsCacheFile) {
  auto drive = client();
  auto space = drive->freeBytesAtPath("/", nullptr);
  ASSERT_TRUE(space.has_value()) << space.error().localizedDescription();
  EXPECT_GT(*space, 1'000'000'000);
  EXPECT_EQ(fake->count("GET", "^/drive/v1/account/endpoint$"), 1);
  EXPECT_EQ(fake->count("GET", "^/drive/v1/nodes/$"), 1);  // the root query

  const std::string file = AmazonDriveEndpoint::endpointsFileForTargetUUID(kDriveTarget);
  EXPECT_EQ(file, (library.cache() / kDriveTarget / "amazon_drive_endpoint").string());
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = JSON::JSONValue(text);
  VOG_ASSERT_OK(doc) << text;
  EXPECT_EQ((*doc)["metadataURL"], fake->base() + "/drive/v1/");
  EXPECT_EQ((*doc)["contentURL"], fake->base() + "/cdproxy/");
  EXPECT_EQ((*doc)["rootFolderId"], "rootNode0000000000000001");

  // A new client of the same destination reads the file and asks nothing.
  fake->clearLog();
  VOG_ASSERT_OK(client()->freeBytesAtPath("/", nullptr));
  EXPECT_EQ(fake->count("GET", "^/drive/v1/account/endpoint$"), 0);
  EXPECT_EQ(fake->count("GET", "^/drive/v1/nodes/$"), 0);

  // An unreadable file is logged and replaced by a new discovery.
  std::ofstream(file) << "\xff\xfe";
  VOG_ASSERT_OK(client()->freeBytesAtPath("/", nullptr));
  EXPECT_EQ(fake->count("GET", "^/drive/v1/account/endpoint$"), 1);
}

TEST_F(AmazonDriveTest, TheRootExistsAsAFolderAndCannotBeRemoved) {
  auto drive = client();
  bool isDirectory = false;
  EXPECT_TRUE(drive->fileExistsAtPath("/", &isDirectory, nullptr).value_or(false));
  EXPECT_TRUE(isDirectory);
  auto removed = drive->removeItemAtPath("/", nullptr);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().localizedDescription(), "cannot delete root folder");
  EXPECT_EQ(drive->createDirectoryAtPath("/", true, nullptr).value_or(""), "rootNode0000000000000001");
}

TEST_F(AmazonDriveTest, WritesMakeTheirFoldersAndOverwriteAnExistingName) {
  auto drive = client();
  VOG_ASSERT_OK(drive->writeData(bytesOf("first"), "/x/y/z.bin", nullptr, nullptr));
  EXPECT_EQ(fake->count("POST", "^/drive/v1/nodes$"), 2);  // /x, then /x/y
  EXPECT_EQ(fake->count("POST", "^/cdproxy/nodes$"), 1);
  for (const auto& r : fake->requests()) {
    if (r["path"] == "/cdproxy/nodes") {
      EXPECT_EQ(r["query"], "suppress=deduplication");
      EXPECT_TRUE(r["contentType"].get<std::string>().starts_with("multipart/form-data; boundary=")) << r;
    }
  }

  VOG_ASSERT_OK(drive->writeData(bytesOf("second, longer"), "/x/y/z.bin", nullptr, nullptr));
  EXPECT_EQ(fake->count("POST", "^/cdproxy/nodes$"), 2);  // answered 409 NAME_ALREADY_EXISTS
  EXPECT_EQ(fake->count("PUT", "^/cdproxy/nodes/[^/]+/content$"), 1);
  EXPECT_EQ(textOf(drive->contentsOfFileAtPath("/x/y/z.bin", nullptr, nullptr).value_or(Bytes())), "second, longer");
  std::uint64_t size = 0;
  EXPECT_TRUE(drive->fileExistsAtPath("/x/y/z.bin", &size, nullptr).value_or(false));
  EXPECT_EQ(size, 14u);

  // A file used as a folder.
  auto through = drive->writeData(bytesOf("no"), "/x/y/z.bin/inner", nullptr, nullptr);
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().code(), -1);
  EXPECT_EQ(through.error().localizedDescription(), "/x/y/z.bin is not a folder");

  // Folder creation without intermediates under a missing parent.
  auto orphan = drive->createDirectoryAtPath("/p/q", false, nullptr);
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().localizedDescription(),
            "parent folder for /p/q does not exist and createIntermediates was false");
  // An existing folder is found, not made again.
  fake->clearLog();
  EXPECT_FALSE(drive->createDirectoryAtPath("/x/y", false, nullptr).value_or("").empty());
  EXPECT_EQ(fake->count("POST", "^/drive/v1/nodes$"), 0);
}

TEST_F(AmazonDriveTest, ObjectRecordsSizesAndRemoval) {
  auto drive = client();
  VOG_ASSERT_OK(drive->writeData(bytesOf("12345"), "/f/a", nullptr, nullptr));
  VOG_ASSERT_OK(drive->writeData(bytesOf("123"), "/f/sub/b", nullptr, nullptr));

  auto objects = drive->objectsAtPath("/f/", nullptr);
  ASSERT_TRUE(objects.has_value()) << objects.error().localizedDescription();
  ASSERT_EQ(objects->size(), 2u);
  const ObjectMetadata& a = objects->front().path() == "/f/a" ? objects->front() : objects->back();
  EXPECT_EQ(a.path(), "/f/a");
  EXPECT_EQ(a.size(), 5);
  EXPECT_EQ(a.storageClass(), "STANDARD");
  EXPECT_EQ(a.itemId(), idOf("a"));
  EXPECT_GT(a.lastModified(), Date::now().addingSeconds(-300));

  EXPECT_EQ(drive->sizeOfItemAtPath("/f", nullptr).value_or(0), 8u);
  EXPECT_EQ(drive->sizeOfItemAtPath("/f/nothing", nullptr).value_or(99), 0u);
  EXPECT_EQ(drive->pathsOfObjectsAtPath("/f/a", nullptr).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"/f/a"});

  // Removed, removed again, and removed while already in the trash (409).
  const std::string idB = idOf("b");
  VOG_ASSERT_OK(drive->removeItemAtPath("/f/sub/b", nullptr));
  EXPECT_EQ(fake->count("PUT", "^/drive/v1/trash/" + idB + "$"), 1);
  VOG_EXPECT_OK(drive->removeItemAtPath("/f/sub/b", nullptr));
  fake->fault("PUT", "^/drive/v1/trash/", 409, R"({"message":"already trashed"})", "application/json");
  VOG_EXPECT_OK(drive->removeItemAtPath("/f/a", nullptr));
}

TEST_F(AmazonDriveTest, ADownloadThatFindsTheNodeGoneLooksItUpOnceMore) {
  auto drive = client();
  VOG_ASSERT_OK(drive->writeData(bytesOf("data"), "/d/file", nullptr, nullptr));
  VOG_ASSERT_OK(drive->contentsOfFileAtPath("/d/file", nullptr, nullptr));
  fake->clearLog();

  // Not found without a JSON body: the listing cache goes, one fresh look-up, one more download.
  fake->fault("GET", "/content$", 404, "gone", "text/plain");
  auto read = drive->contentsOfFileAtPath("/d/file", nullptr, nullptr);
  ASSERT_TRUE(read.has_value()) << read.error().localizedDescription();
  EXPECT_EQ(textOf(*read), "data");
  EXPECT_EQ(fake->count("GET", "/content$"), 2);
  EXPECT_EQ(fake->count("GET", "/children$"), 2);  // /d and /d/file looked up afresh

  // Not found with a JSON body fails at once.
  fake->clearLog();
  fake->fault("GET", "/content$", 404, R"({"message":"gone"})", "application/json");
  auto missing = drive->contentsOfFileAtPath("/d/file", nullptr, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), -2);
  EXPECT_EQ(fake->count("GET", "/content$"), 1);
}

// A checked read matches the node's contentProperties.md5: a download
// damaged on the way fails it; a plain read does not look.
TEST_F(AmazonDriveTest, ACheckedReadMatchesTheNodesMD5) {
  auto drive = client();
  VOG_ASSERT_OK(drive->writeData(bytesOf("12345678"), "/C/salt", nullptr, nullptr));
  EXPECT_EQ(textOf(drive->contentsOfFileAtPath("/C/salt", nullptr, nullptr, true).value_or(Bytes{})), "12345678");
  for (bool checked : {true, false}) {
    fake->fault("GET", "/content$", 200, "12345679", "application/octet-stream");
    auto read = drive->contentsOfFileAtPath("/C/salt", nullptr, nullptr, checked);
    if (!checked) {
      EXPECT_EQ(textOf(read.value_or(Bytes{})), "12345679");
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().code(), ErrorCode::DigestMismatch) << read.error().description();
  }
}

TEST_F(AmazonDriveTest, AMoveGivesTheNodeItsNewFolderAndName) {
  auto drive = client();
  const std::string name(40, 'a');
  VOG_ASSERT_OK(drive->writeData(bytesOf("moved"), "/o/" + name, nullptr, nullptr));
  VOG_ASSERT_OK(drive->moveItemAtPath("/o/" + name, "/o/aa/" + name.substr(2), nullptr));
  EXPECT_EQ(textOf(drive->contentsOfFileAtPath("/o/aa/" + name.substr(2), nullptr, nullptr).value_or(Bytes())),
            "moved");
  EXPECT_FALSE(drive->fileExistsAtPath("/o/" + name, static_cast<bool*>(nullptr), nullptr).value_or(true));
  // Moving into the folder it is already in renames it only.
  VOG_ASSERT_OK(drive->moveItemAtPath("/o/aa/" + name.substr(2), "/o/aa/renamed", nullptr));
  EXPECT_EQ(drive->contentsOfDirectoryAtPath("/o/aa", nullptr).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"renamed"});
}

TEST(AmazonDriveDatesTest, ModifiedDatesInBothZoneForms) {
  struct Row {
    std::string text;
    std::optional<std::int64_t> millis;
  };
  for (const Row& row : std::vector<Row>{{"2015-06-23T09:44:53.190Z", 1435052693000},
                                         {"2015-06-23T11:44:53.190+0200", 1435052693000},
                                         {"2015-06-23T04:44:53.000-0500", 1435052693000},
                                         {"yesterday", std::nullopt},
                                         {"", std::nullopt}}) {
    SCOPED_TRACE(row.text);
    auto date = AmazonDrive::parseModifiedDate(row.text);
    ASSERT_EQ(date.has_value(), row.millis.has_value());
    if (date) {
      EXPECT_EQ(date->millisSince1970(), *row.millis);
    }
  }
}

}  // namespace
}  // namespace vog
