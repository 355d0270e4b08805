// Trees and commits of every readable version written by the independent
// python3 reference, read by us, written back in the current version and read
// again by the reference.
#include <gtest/gtest.h>

#include <algorithm>

#include "RecordsTestSupport.h"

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
  writeFileText(dir / "spec.json", kTreeSpec);
  reference("write tree " + std::to_string(version) + " " + (dir / "spec.json").string() + " " +
            (dir / "in.bin").string());
  json expected = referenceRead("tree", dir / "in.bin");
  expected.erase("order");
  expected.erase("missingOrder");

  auto tree = Tree::createWithData(readFileBytes(dir / "in.bin"));
  ASSERT_TRUE(tree) << tree.error().description();
  json ours = treeJson(*tree);
  EXPECT_EQ(ours, expected) << "version " << version;

  // Written back: always the current version, children and missing children
  // in byte order, every field kept.
  Bytes out = tree->toData();
  writeFileBytes(dir / "out.bin", out);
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
  writeFileText(dir / "ours.json", ours.dump());
  reference("write tree 18 " + (dir / "ours.json").string() + " " + (dir / "ref18.bin").string());
  const Bytes ref = readFileBytes(dir / "ref18.bin");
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
  writeFileText(dir / "spec.json", kCommitSpec);
  reference("write commit " + std::to_string(version) + " " + (dir / "spec.json").string() + " " +
            (dir / "in.bin").string());
  json expected = referenceRead("commit", dir / "in.bin");
  // SHA-1 text is normalised to lower case by the key.
  for (auto& p : expected["parents"]) p["sha1"] = StringExtra::hexStringWithData(*StringExtra::hexStringToData(p["sha1"].get<std::string>()));

  auto commit = Commit::createWithData(readFileBytes(dir / "in.bin"));
  ASSERT_TRUE(commit) << commit.error().description();
  EXPECT_EQ(commitJson(*commit), expected) << "version " << version;
  EXPECT_EQ(commit->computer(), "My Mac");
  EXPECT_EQ(commit->treeBlobKey().storageType(), 1u);
  ASSERT_TRUE(commit->parentCommitBlobKey());
  EXPECT_FALSE(commit->parentCommitBlobKey()->compressed());

  writeFileBytes(dir / "out.bin", commit->toData());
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

}  // namespace
}  // namespace vog::test
