// The in-progress folder and its two binary files: the changed-directory set
// and the to-do lists, checked against python3 struct.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ChangeCalcTestSupport.h"
#include "engine/ChangedDirsFile.h"
#include "engine/InProgress.h"
#include "engine/ToDoFileWriter.h"
#include "support/ResultAssertions.h"

namespace vog {
namespace {

using test::FakeBucket;

class InProgressStateTest : public ::testing::Test {
 protected:
  test::ScratchDir scratch;
  test::ScopedUserLibrary library{scratch / "data"};
  FakeBucket bucket{"/Users/a"};

  std::string inProgressDir() const {
    return InProgress::inProgressDirForTargetUUID(bucket.target().targetUUID(), bucket.computerUUID());
  }
};

TEST_F(InProgressStateTest, FolderNamesAndCount) {
  const std::string cache = (scratch / "data" / "Vog" / "Cache.noindex").string();
  EXPECT_EQ(inProgressDir(), cache + "/" + bucket.target().targetUUID() + "/" + bucket.computerUUID() + "/inprogress");
  EXPECT_EQ(ToDoFileWriter::pathForBucket(bucket), inProgressDir() + "/" + bucket.bucketUUID() + "/todo.txt");
  EXPECT_EQ(ToDoFileWriter().path(), cache + "/todo.txt");
  EXPECT_EQ(ChangedDirsFile(bucket).changedDirsPath(), inProgressDir() + "/" + bucket.bucketUUID() + "/changeddirs.dat");

  const auto& t = bucket.target().targetUUID();
  const auto& c = bucket.computerUUID();
  EXPECT_EQ(InProgress::countOfInProgressBucketCommittersForTargetUUID(t, c), 0u);  // missing
  test::writeFile(inProgressDir(), "not a folder");
  EXPECT_EQ(InProgress::countOfInProgressBucketCommittersForTargetUUID(t, c), 0u);
  std::filesystem::remove(inProgressDir());
  std::filesystem::create_directories(std::filesystem::path(inProgressDir()) / "one");
  std::filesystem::create_directories(std::filesystem::path(inProgressDir()) / "two");
  EXPECT_EQ(InProgress::countOfInProgressBucketCommittersForTargetUUID(t, c), 2u);

  // A link inside is removed as a link: what it points at stays.
  test::writeFile(scratch / "outside" / "keep.txt", "x");
  std::filesystem::create_directory_symlink(scratch / "outside", std::filesystem::path(inProgressDir()) / "one" / "l");
  InProgress::removeAllBucketCommitterInProgressDirsForTargetUUID(t, c);
  EXPECT_FALSE(std::filesystem::exists(inProgressDir()));
  EXPECT_TRUE(std::filesystem::exists(scratch / "outside" / "keep.txt"));
  InProgress::removeAllBucketCommitterInProgressDirsForTargetUUID(t, c);  // missing: nothing to do
}

TEST_F(InProgressStateTest, IdentifiersThatCouldClimbOutAreRefused) {
  for (const char* bad : {"", ".", "..", "a/../..", "x/y", "..x", "not-a-uuid"}) EXPECT_FALSE(InProgress::isSafeComponent(bad)) << bad;
  EXPECT_TRUE(InProgress::isSafeComponent(bucket.computerUUID()));
  test::writeFile(scratch / "data" / "Vog" / "Cache.noindex" / "precious", "x");
  InProgress::removeAllBucketCommitterInProgressDirsForTargetUUID("..", "..");
  EXPECT_TRUE(std::filesystem::exists(scratch / "data" / "Vog" / "Cache.noindex" / "precious"));
}

TEST_F(InProgressStateTest, ContainsChangedDirTable) {
  ChangedDirsFile f(bucket);
  f.addChangedDir("/Users/a/");
  EXPECT_EQ(f.changedDirsCount(), 1u);
  struct Row {
    const char* path;
    bool expected;
  } rows[] = {{"/Users/a/b/", true}, {"/Users/a", true}, {"/Users/a/", true}, {"/Users/a/b/c", true},
              {"/Users/ab", false},  {"/Users", false},  {"/", false},          {"/Users/", false}};
  for (const Row& r : rows) EXPECT_EQ(f.containsChangedDir(r.path), r.expected) << r.path;
  f.addChangedDir("/Users/a/b");  // below a changed path: not added
  EXPECT_EQ(f.changedDirsCount(), 1u);

  ChangedDirsFile root(bucket);
  root.addChangedDir("/");
  for (const char* p : {"/", "/x", "/Users/a/b/", "/Users"}) EXPECT_TRUE(root.containsChangedDir(p)) << p;
}

TEST_F(InProgressStateTest, SavedSetIsPythonReadableKeepsByteNamesAndIsPrivate) {
  ChangedDirsFile f(bucket);
  const std::string odd = std::string("/Users/a/caf\xe9-\xff", 15);  // Latin-1 bytes, not UTF-8
  f.addChangedDir("/Users/a/x");
  f.addChangedDir(odd);
  VOG_ASSERT_OK(f.save());
  EXPECT_EQ(test::pythonChangedDirs(f.changedDirsPath()),
            test::hexOf(odd) + "\n" + test::hexOf("/Users/a/x") + "\n");  // sorted by python

  struct stat st;
  ASSERT_EQ(::stat(f.changedDirsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(f.changedDirsPath()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ChangedDirsFile back(bucket);
  back.load();
  EXPECT_EQ(back.changedDirs(), f.changedDirs());
  EXPECT_TRUE(back.containsChangedDir(odd + "/deeper"));
}

TEST_F(InProgressStateTest, ShortOrMissingFileCountsTheFolderAsChanged) {
  ChangedDirsFile missing(bucket);
  missing.load();
  EXPECT_EQ(missing.changedDirs(), (std::unordered_set<std::string>{"/Users/a"}));

  // Count 2 but only one string, written by python3 struct.
  const std::string path = ChangedDirsFile(bucket).changedDirsPath();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int status = 0;
  test::python(
      "import struct\nopen(" + test::pythonQuoted(path) + ",'wb').write(struct.pack('>IBQ',2,1,10)+b'/Users/a/x')\n",
      &status);
  ASSERT_EQ(status, 0);
  ChangedDirsFile shortFile(bucket);
  shortFile.load();
  EXPECT_EQ(shortFile.changedDirs(), (std::unordered_set<std::string>{"/Users/a/x", "/Users/a"}));
}

TEST_F(InProgressStateTest, ToDoListGoldenBytes) {
  ToDoFileWriter writer(bucket);
  VOG_ASSERT_OK(writer.truncate());
  EXPECT_EQ(std::filesystem::file_size(writer.path()), 0u);
  struct stat st;
  ASSERT_EQ(::stat(writer.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  VOG_ASSERT_OK(writer.appendPath("/a", 5));
  // Flushed at once: a reader sees the whole record while the writer is open.
  EXPECT_EQ(test::readBytes(writer.path()),
            (Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x2F, 0x61, 0, 0, 0, 0, 0, 0, 0, 0x05}));
  const std::string odd("/b\xfe\x01", 4);
  VOG_ASSERT_OK(writer.appendPath(odd, 1ull << 40));
  EXPECT_EQ(test::pythonToDoRecords(writer.path()),
            test::hexOf("/a") + " 5\n" + test::hexOf(odd) + " " + std::to_string(1ull << 40) + "\n");

  // Appending raw records (a copied list) and truncating again.
  ToDoFileWriter main;
  VOG_ASSERT_OK(main.truncate());
  VOG_ASSERT_OK(main.appendData(test::readBytes(writer.path())));
  EXPECT_EQ(test::readBytes(main.path()), test::readBytes(writer.path()));
  VOG_ASSERT_OK(writer.truncate());
  EXPECT_EQ(std::filesystem::file_size(writer.path()), 0u);
  VOG_ASSERT_OK(writer.appendPath("/c", 1));
  EXPECT_EQ(test::pythonToDoRecords(writer.path()), test::hexOf("/c") + " 1\n");
}

// A list that cannot be complete says nothing rather than something wrong:
// one whose write fails (a full disk: here the list is a link to /dev/full)
// is removed instead of being left short, later records are dropped until
// the next job truncates it, and one abandoned on purpose (an estimate that
// did not finish) goes the same way.
TEST_F(InProgressStateTest, AToDoListThatCannotBeCompleteIsRemoved) {
  ToDoFileWriter main;
  VOG_ASSERT_OK(main.truncate());
  std::filesystem::remove(main.path());
  std::filesystem::create_symlink("/dev/full", main.path());
  EXPECT_FALSE(main.appendPath("/a", 5).has_value());
  EXPECT_TRUE(main.isAbandoned());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(main.path())));
  VOG_EXPECT_OK(main.appendPath("/b", 1));
  VOG_EXPECT_OK(main.appendData(Bytes{1, 2, 3}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(main.path())));

  VOG_ASSERT_OK(main.truncate());
  EXPECT_FALSE(main.isAbandoned());
  VOG_ASSERT_OK(main.appendPath("/c", 1));
  EXPECT_EQ(test::pythonToDoRecords(main.path()), test::hexOf("/c") + " 1\n");
  main.abandon();
  EXPECT_FALSE(std::filesystem::exists(main.path()));
  VOG_EXPECT_OK(main.appendPath("/d", 1));
  EXPECT_FALSE(std::filesystem::exists(main.path()));
}

}  // namespace
}  // namespace vog
