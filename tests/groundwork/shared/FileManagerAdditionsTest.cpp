// Owner-setting folder and file helpers, and the process-wide cache owner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "groundwork/io/Streams.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/FileManagerAdditions.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

TEST(CacheOwnershipTest, ZeroUntilSetAndOneInstance) {
  auto& c = CacheOwnership::shared();
  EXPECT_EQ(&c, &CacheOwnership::shared());
  EXPECT_EQ(c.uid(), 0u);
  EXPECT_EQ(c.gid(), 0u);
  c.setUID(501, 20);
  EXPECT_EQ(CacheOwnership::shared().uid(), 501u);
  EXPECT_EQ(CacheOwnership::shared().gid(), 20u);
  c.setUID(0, 0);
}

TEST(FileManagerAdditionsTest, AtomicWriteIntoNewFoldersWithOwner) {
  test::ScratchDir dir;
  const uid_t uid = getuid() == 0 ? 4321 : getuid();
  const gid_t gid = getuid() == 0 ? 8765 : getgid();
  const std::string target = (dir / "a" / "b" / "c" / "cache.dat").string();
  ASSERT_FALSE(Streams::writeData(bytesFromString("x"), target, uid, gid).has_value());
  const mode_t old = umask(0);
  VOG_ASSERT_OK(FileManagerAdditions::ensureParentPathExistsForPath(target, uid, gid));
  umask(old);
  VOG_ASSERT_OK(Streams::writeData(bytesFromString("x"), target, uid, gid));
  for (const char* sub : {"a", "a/b", "a/b/c", "a/b/c/cache.dat"}) {
    struct stat st;
    ASSERT_EQ(lstat((dir / sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_uid, uid) << sub;
    EXPECT_EQ(st.st_gid, gid) << sub;
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << sub;
  }
}

// Folders made for another user (as root for someone else) are made from
// the descriptor of their parent: a link anywhere in the path is refused.
TEST(FileManagerAdditionsTest, FoldersForAnotherUserAreNotMadeThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders for another user";
  test::ScratchDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  auto refused = FileManagerAdditions::createDirectoryAtPath((dir / "link" / "a" / "b").string(), 4321, 8765);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().isErrorWithDomain(kUnixErrorDomain, ELOOP) ||
              refused.error().isErrorWithDomain(kUnixErrorDomain, ENOTDIR))
      << refused.error().description();
  EXPECT_TRUE(std::filesystem::is_empty(dir / "real"));
}

TEST(FileManagerAdditionsTest, ParentThatIsAFile) {
  test::ScratchDir dir;
  std::ofstream(dir / "file") << "x";
  const std::string path = (dir / "file" / "child").string();
  auto r = FileManagerAdditions::ensureParentPathExistsForPath(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isErrorWithDomain("FileErrorDomain", -1));
  EXPECT_EQ(r.error().description(), "parent path " + (dir / "file").string() + " exists and is not a directory");
  VOG_EXPECT_OK(FileManagerAdditions::ensureParentPathExistsForPath(path, getuid(), getgid()));
  VOG_EXPECT_OK(FileManagerAdditions::ensureParentPathExistsForPath((dir / "x" / "y" / "z").string()));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "x" / "y"));
}

TEST(FileManagerAdditionsTest, TouchAndTempDirectory) {
  test::ScratchDir dir;
  const std::string f = (dir / "touched").string();
  VOG_ASSERT_OK(FileManagerAdditions::touchFileAtPath(f, getuid(), getgid()));
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  timespec past[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), past, 0), 0);
  VOG_ASSERT_OK(FileManagerAdditions::touchFileAtPath(f));
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000);

  auto made = FileManagerAdditions::createUniqueTempDirectoryWithTemplate((dir / "tmp.XXXXXX").string());
  VOG_ASSERT_OK(made);
  EXPECT_TRUE(std::filesystem::is_directory(*made));
  EXPECT_NE(*made, (dir / "tmp.XXXXXX").string());
  EXPECT_FALSE(FileManagerAdditions::createUniqueTempDirectoryWithTemplate((dir / "no" / "t.XXXXXX").string()).has_value());
}

}  // namespace
}  // namespace vog
