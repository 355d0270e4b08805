// Trees and commits of every readable version written by the independent
// python3 reference, read by us, written back in the current version and read
// again by the reference.
#include <gtest/gtest.h>

#include <algorithm>

#include "repository/MutableNode.h"
#include "repository/MutableTree.h"
#include "RecordsTestSupport.h"
#include "support/ResultAssertions.h"

namespace vog::test {
namespace {

// Keys of every shape: stretched, compressed, storage type 3, a Glacier
// archive with its fields; names whose byte order differs from insertion.
const char* kTreeSpec = R"({
  "xattrsAreCompressed": true, "aclIsCompressed": false,
  "xattrsBlobKey": {"sha1": "00112233445566778899AABBCCDDEEFF00112233", "stretch": true, "compressed": true,
                    "storageType": 3},
  "xattrsSize": 1234, "aclBlobKey": null,
  "uid": 501, "gid": -2, "mode": 16877, "mtime_sec": 1700000000, "mtime_nsec": 999999999, "flags": 32768,
  "finderFlags": 16, "extendedFinderFlags": -1, "st_dev": 7, "st_ino": -123456, "st_nlink": 4294967295,
  "st_rdev": 3, "ctime_sec": -5, "ctime_nsec": 6, "st_blocks": 9223372036854775807, "st_blksize": 4096,
  "createTime_sec": 1600000000, "createTime_nsec": 12,
  "missingNodes": {
    "zeta gone": {"uncompressedDataSize": 77, "dataBlobKeys": [{"sha1": "1111111111111111111111111111111111111111"}]},
    "Alpha gone": {"isTree": true, "dataBlobKeys": [{"sha1": "2222222222222222222222222222222222222222"}]}
  },
  "nodes": {
    "b.txt": {"uncompressedDataSize": 18446744073709551615, "mode": 33188, "uid": 501,
              "dataBlobKeys": [{"sha1": "3333333333333333333333333333333333333333", "compressed": true, "stretch": true},
                               {"sha1": "4444444444444444444444444444444444444444", "compressed": true,
                                "storageType": 2, "archiveId": "arch-1", "archiveSize": 99,
                                "archiveUploadedDate": 1500000000123}],
              "xattrsBlobKey": {"sha1": "5555555555555555555555555555555555555555", "compressed": true},
              "aclBlobKey": {"sha1": "6666666666666666666666666666666666666666"},
              "finderFileType": "TEXT", "finderFileCreator": "ttxt", "isFileExtensionHidden": true,
              "mtime_sec": 1, "mtime_nsec": 2, "ctime_sec": 3, "ctime_nsec": 4, "createTime_sec": 5,
              "createTime_nsec": 6, "st_blocks": 8, "st_blksize": 512, "st_nlink": 1, "st_ino": 42},
    "A": {"isTree": true, "treeContainsMissingItems": true, "uncompressedDataSize": 10,
          "dataBlobKeys": [{"sha1": "7777777777777777777777777777777777777777", "stretch": true, "compressed": true}]},
    "a b": {"dataBlobKeys": []},
    "\u00e9t\u00e9": {"dataBlobKeys": [{"sha1": "8888888888888888888888888888888888888888"}]}
  }
})";

class TreeCrossCheck : public ::testing::TestWithParam<int> {};

TEST_P(TreeCrossCheck, ReferenceWrittenTreeReadsAndComesBackCurrent) {
  const int version = GetParam();
  ScratchDir dir;
  writeFile(dir / "spec.json", kTreeSpec);
  reference("write tree " + std::to_string(version) + " " + shellQuoted((dir / "spec.json").string()) + " " +
            shellQuoted((dir / "in.bin").string()));
  json expected = referenceRead("tree", dir / "in.bin");
  expected.erase("order");
  expected.erase("missingOrder");

  auto tree = Tree::createWithData(readBytes(dir / "in.bin"));
  ASSERT_TRUE(tree) << tree.error().description();
  json ours = treeJson(*tree);
  EXPECT_EQ(ours, expected) << "version " << version;

  // Written back: always the current version, children and missing children
  // in byte order, every field kept.
  Bytes out = tree->toData();
  writeFile(dir / "out.bin", out);
  json back = referenceRead("tree", dir / "out.bin");
  EXPECT_TRUE(std::is_sorted(back["order"].begin(), back["order"].end()));
  EXPECT_TRUE(std::is_sorted(back["missingOrder"].begin(), back["missingOrder"].end()));
  back.erase("order");
  back.erase("missingOrder");
  json expectedBack = expected;
  setTreeVersions(expectedBack, 18);
  // The only field that version 18 adds to nodes and that older ones lack.
  EXPECT_EQ(back, expectedBack);

  // Byte for byte what the reference writes for the same tree.
  writeFile(dir / "ours.json", ours.dump());
  reference("write tree 18 " + shellQuoted((dir / "ours.json").string()) + " " +
            shellQuoted((dir / "ref18.bin").string()));
  const Bytes ref = readBytes(dir / "ref18.bin");
  auto diff = std::mismatch(out.begin(), out.end(), ref.begin(), ref.end());
  EXPECT_TRUE(diff.first == out.end() && diff.second == ref.end())
      << "first difference at byte " << (diff.first - out.begin()) << " of " << out.size() << "/" << ref.size();
}

INSTANTIATE_TEST_SUITE_P(Versions, TreeCrossCheck, ::testing::Values(10, 11, 12, 14, 15, 16, 17, 18),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

const char* kCommitSpec = R"({
  "author": "J\u00f6rg", "comment": "nightly",
  "parents": [{"sha1": "ABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCD", "stretch": true}],
  "tree": {"sha1": "0123456789abcdef0123456789abcdef01234567", "stretch": true, "compressed": true},
  "location": "file://My%20Mac/Users/j/Documents",
  "creationDate": 1700000000123,
  "failedFiles": [{"path": "/Users/j/a", "errorMessage": "Permission denied"}, {"path": "/b", "errorMessage": ""}],
  "hasMissingNodes": true, "isComplete": false,
  "bucketXMLData": "3c3f786d6c3f3e"
})";

class CommitCrossCheck : public ::testing::TestWithParam<int> {};

TEST_P(CommitCrossCheck, ReferenceWrittenCommitReadsAndComesBackCurrent) {
  const int version = GetParam();
  ScratchDir dir;
  writeFile(dir / "spec.json", kCommitSpec);
  reference("write commit " + std::to_string(version) + " " + shellQuoted((dir / "spec.json").string()) + " " +
            shellQuoted((dir / "in.bin").string()));
  json expected = referenceRead("commit", dir / "in.bin");
  // SHA-1 text is normalised to lower case by the key.
  for (auto& p : expected["parents"]) p["sha1"] = StringExtra::hexStringWithData(*StringExtra::hexStringToData(p["sha1"].get<std::string>()));

  auto commit = Commit::createWithData(readBytes(dir / "in.bin"));
  ASSERT_TRUE(commit) << commit.error().description();
  EXPECT_EQ(commitJson(*commit), expected) << "version " << version;
  EXPECT_EQ(commit->computer(), "My Mac");
  EXPECT_EQ(storageTypeValue(commit->treeBlobKey().storageType()), 1u);
  ASSERT_TRUE(commit->parentCommitBlobKey());
  EXPECT_FALSE(commit->parentCommitBlobKey()->compressed());

  writeFile(dir / "out.bin", commit->toData());
  json back = referenceRead("commit", dir / "out.bin");
  json expectedBack = expected;
  expectedBack["commitVersion"] = 9;
  // Fields that older versions lack come back with their defaults, written out.
  if (expectedBack["failedFiles"].is_null()) expectedBack["failedFiles"] = json::array();
  if (expectedBack["bucketXMLData"].is_null()) expectedBack["bucketXMLData"] = "";
  EXPECT_EQ(back, expectedBack);
}

INSTANTIATE_TEST_SUITE_P(Versions, CommitCrossCheck, ::testing::Values(2, 3, 7, 8, 9),
                         [](const auto& info) { return "v" + std::to_string(info.param); });


// File names and paths are bytes. Every string we store must still be valid
// UTF-8 (the reference's reader decodes strictly and fails otherwise), the
// reference's own decoding must give back the bytes, and a commit rewritten
// with a new parent (as thinning does) must keep them.
TEST(ByteTextCrossCheck, NamesAndPathsThatAreNotUTF8SurviveBothWays) {
  ScratchDir dir;
  const BlobKey data = *BlobKey::createWithSHA1(std::string(40, '3'), StorageType::S3, true, true);
  const MutableNode file({data}, 5, std::nullopt, 0, std::nullopt, 501, 20, 0100644, 10, 11, 0, 0, 99, 1, 0, 12, 13,
                         8, 4096, 0, 0, std::nullopt, std::nullopt, 0, 0, false);
  MutableTree tree(true, std::nullopt, 0, false, std::nullopt, 501, 20, 040755, 1, 2, 0, 0, 0, 0, 5, 3, 0, 4, 5, 6,
                   7, 8, 4096, {});
  const std::vector<std::string> names = {
      "caf\xe9.txt",              // Latin-1
      "\xff\xfe",                 // never UTF-8
      "\xef\x9e\x80 escape",      // U+F780 itself, which must not read back as the byte 0x80
      "half \xe2\x82",            // a cut sequence
      "\xed\xa0\x80",             // a surrogate's form
      "\xc0\xaf",                 // an overlong "/"
      "plain", "\xc3\xa9t\xc3\xa9"};
  for (const std::string& name : names) tree.setChildNode(file, name);
  tree.setMissingChildNode(file, "gone\x80");

  const Bytes treeData = tree.toData();
  writeFile(dir / "tree.bin", treeData);
  json expected = referenceRead("tree", dir / "tree.bin");  // fails on any string that is not UTF-8
  EXPECT_TRUE(expected["nodes"].contains("hex:636166e92e747874"));
  EXPECT_TRUE(expected["nodes"].contains("plain"));
  EXPECT_TRUE(expected["nodes"].contains("\xc3\xa9t\xc3\xa9"));
  expected.erase("order");
  expected.erase("missingOrder");
  EXPECT_EQ(treeJson(tree), expected);
  auto back = Tree::createWithData(treeData);
  ASSERT_TRUE(back) << back.error().description();
  EXPECT_EQ(*back, static_cast<const Tree&>(tree));
  // The reference writes the same bytes for the same tree.
  writeFile(dir / "tree.json", treeJson(tree).dump());
  reference("write tree 18 " + shellQuoted((dir / "tree.json").string()) + " " +
            shellQuoted((dir / "ref.bin").string()));
  EXPECT_EQ(readBytes(dir / "ref.bin"), treeData);

  // Valid UTF-8 without the escape range is stored unchanged, so existing
  // records read the same.
  MutableTree plain(true, std::nullopt, 0, false, std::nullopt, 501, 20, 040755, 1, 2, 0, 0, 0, 0, 5, 3, 0, 4, 5, 6,
                    7, 8, 4096, {});
  plain.setChildNode(file, "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80");
  const Bytes plainData = plain.toData();
  const Bytes storedName = {0xc3, 0xa9, 't', 0xc3, 0xa9, ' ', 0xf0, 0x9f, 0x98, 0x80};
  EXPECT_NE(std::search(plainData.begin(), plainData.end(), storedName.begin(), storedName.end()), plainData.end());

  // Commits: the location and failed-file paths.
  const std::string location = "file://My%20Mac/home/j/caf\xe9";
  Commit commit("me", "c", std::nullopt, data, location, Date::fromMillis(1700000000123),
                std::vector<CommitFailedFile>{CommitFailedFile("/home/j/\xff\xfe", "Permission denied"),
                                              CommitFailedFile("/home/j/ok", "gone")},
                false, true, std::nullopt);
  writeFile(dir / "commit.bin", commit.toData());
  json expectedCommit = referenceRead("commit", dir / "commit.bin");
  EXPECT_EQ(expectedCommit["location"], "hex:" + StringExtra::hexStringWithData(std::span<const std::uint8_t>(
                                                      reinterpret_cast<const std::uint8_t*>(location.data()),
                                                      location.size())));
  json ours = commitJson(commit);
  ours["bucketXMLData"] = "";  // none is written as empty data
  EXPECT_EQ(ours, expectedCommit);
  auto read = Commit::createWithData(readBytes(dir / "commit.bin"));
  ASSERT_TRUE(read) << read.error().description();
  EXPECT_EQ(read->location(), location);
  EXPECT_EQ(read->computer(), "My Mac");
  ASSERT_TRUE(read->commitFailedFiles());
  EXPECT_EQ((*read->commitFailedFiles())[0].path(), "/home/j/\xff\xfe");

  const Commit rewritten(*read, *BlobKey::createWithSHA1(std::string(40, '7'), StorageType::S3, true, false));
  auto again = Commit::createWithData(rewritten.toData());
  VOG_ASSERT_OK(again);
  EXPECT_EQ(again->location(), location);
  EXPECT_EQ((*again->commitFailedFiles())[0].path(), "/home/j/\xff\xfe");

  // What the reference writes from bytes, we read back as those bytes.
  writeFile(dir / "commit.json", expectedCommit.dump());
  reference("write commit 9 " + shellQuoted((dir / "commit.json").string()) + " " +
            shellQuoted((dir / "refcommit.bin").string()));
  auto fromReference = Commit::createWithData(readBytes(dir / "refcommit.bin"));
  VOG_ASSERT_OK(fromReference);
  EXPECT_EQ(fromReference->location(), location);
  EXPECT_EQ((*fromReference->commitFailedFiles())[0].path(), "/home/j/\xff\xfe");

  // Records written raw by earlier versions still read back their bytes.
  Bytes legacy;
  {
    MutableTree one(true, std::nullopt, 0, false, std::nullopt, 501, 20, 040755, 1, 2, 0, 0, 0, 0, 5, 3, 0, 4, 5, 6,
                    7, 8, 4096, {});
    one.setChildNode(file, "ascii");
    legacy = one.toData();
    const std::string from = "ascii", to = "asc\xe9i";
    auto at = std::search(legacy.begin(), legacy.end(), from.begin(), from.end());
    ASSERT_NE(at, legacy.end());
    std::copy(to.begin(), to.end(), at);
  }
  auto legacyTree = Tree::createWithData(legacy);
  ASSERT_TRUE(legacyTree) << legacyTree.error().description();
  EXPECT_TRUE(legacyTree->nodes().contains("asc\xe9i"));
}

}  // namespace
}  // namespace vog::test
