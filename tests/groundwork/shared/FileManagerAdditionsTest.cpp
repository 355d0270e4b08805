// Owner-setting folder and file helpers, and the process-wide cache owner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "groundwork/io/BufferedOutputStream.h"
#include "groundwork/io/Streams.h"
#include "groundwork/shared/CacheOwnership.h"
#include "groundwork/shared/FileManagerAdditions.h"
#include "groundwork/shared/Try.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

TEST(CacheOwnershipTest, TheProcessOwnUserAndGroupUntilSetAndOneInstance) {
  auto& c = CacheOwnership::shared();
  EXPECT_EQ(&c, &CacheOwnership::shared());
  EXPECT_EQ(c.uid(), ::getuid());
  EXPECT_EQ(c.gid(), ::getgid());
  c.setUID(501, 20);
  EXPECT_EQ(CacheOwnership::shared().uid(), 501u);
  EXPECT_EQ(CacheOwnership::shared().gid(), 20u);
  // The owner is shared by the whole process and the next test reads it. Left at 501 and 20, its
  // writes would try to give files to that user.
  c.setUID(::getuid(), ::getgid());
}

// The writers of cache and state files, each given an owner.
struct OwnedWriter {
  // Also serves as the file name inside the scratch folder, so it has to be unique and must not
  // contain a slash.
  const char* name;
  std::function<Result<void>(const std::string& path, uid_t uid, gid_t gid)> write;
};

// Brings calls of different shapes under one signature, so that both ownership tests below run
// over the same list. A new writer added here is covered by the two of them.
std::vector<OwnedWriter> ownedWriters() {
  return {
      {"atomic write", [](const std::string& path, uid_t uid,
                          gid_t gid) { return Streams::writeData(bytesFromString("x"), path, uid, gid); }},
      {"buffered stream",
       [](const std::string& path, uid_t uid, gid_t gid) -> Result<void> {
         // The flush is part of the write and its result is returned, since an error may show only
         // when the buffered byte goes out to the file.
         BufferedOutputStream bos(path, uid, gid, false);
         VOG_TRYV(bos.writeFully(bytesFromString("x")));
         return bos.flush();
       }},
      {"touch", [](const std::string& path, uid_t uid,
                   gid_t gid) { return FileManagerAdditions::touchFileAtPath(path, uid, gid); }},
      {"folder", [](const std::string& path, uid_t uid,
                    gid_t gid) { return FileManagerAdditions::createDirectoryAtPath(path, uid, gid); }},
      {"parent folder",
       [](const std::string& path, uid_t uid, gid_t gid) {
         // Only the parent of the given path is made. With "/child" appended, that parent is path
         // itself, which is where the test then looks for the owner.
         return FileManagerAdditions::ensureParentPathExistsForPath(path + "/child", uid, gid);
       }},
  };
}

// A program that never sets the owner (a tool, a test) writes files it owns,
// whoever runs it: none of its writes fails on a change of owner.
TEST(CacheOwnershipTest, EveryWriterGivesWhatItMakesToTheDefaultOwner) {
  test::ScratchDir dir;
  const auto& owner = CacheOwnership::shared();
  for (const OwnedWriter& writer : ownedWriters()) {
    const std::string path = (dir / writer.name).string();
    VOG_EXPECT_OK(writer.write(path, owner.uid(), owner.gid())) << writer.name;
    struct stat st {};
    // lstat looks at the entry itself and does not follow a link.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << writer.name;
    EXPECT_EQ(st.st_uid, ::getuid()) << writer.name;
    EXPECT_EQ(st.st_gid, ::getgid()) << writer.name;
  }
}

// An owner this process may not give is a failed write, told to the caller
// with the path; the atomic write leaves nothing behind.
TEST(CacheOwnershipTest, AnOwnerThatCannotBeGivenFailsTheWrite) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may give any owner (the entry as-user runs this as an ordinary user)";
  test::ScratchDir dir;
  for (const OwnedWriter& writer : ownedWriters()) {
    const std::string path = (dir / writer.name).string();
    // Owner 0 is root, and the kernel does not let an ordinary user give files away, so the change
    // of owner fails with EPERM.
    auto written = writer.write(path, 0, 0);
    ASSERT_FALSE(written.has_value()) << writer.name;
    EXPECT_TRUE(written.error().isErrorWithDomain(kUnixErrorDomain, EPERM)) << written.error().description();
    EXPECT_NE(written.error().description().find("failed to change ownership of " + path), std::string::npos)
        << written.error().description();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "atomic write"));
  // The target's absence is not enough: a temporary file left by the failed write would still lie
  // in the folder, recognisable by the marker in its name.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(Streams::kTemporaryMarker), std::string::npos) << entry.path();
  }
}

TEST(FileManagerAdditionsTest, AtomicWriteIntoNewFoldersWithOwner) {
  test::ScratchDir dir;
  // Root can give files away, so it uses ids other than its own and the change becomes visible.
  // Any other user has to stay with its own ids.
  const uid_t uid = getuid() == 0 ? 4321 : getuid();
  const gid_t gid = getuid() == 0 ? 8765 : getgid();
  const std::string target = (dir / "a" / "b" / "c" / "cache.dat").string();
  // Writing does not create missing folders, so it has to fail until ensureParentPathExistsForPath
  // has made a/b/c.
  ASSERT_FALSE(Streams::writeData(bytesFromString("x"), target, uid, gid).has_value());
  // With a umask of 0 nothing is filtered out of the requested mode, so the 0700 found below must
  // come from the helper itself. The mask belongs to the whole process and is put back before the
  // file is written.
  const mode_t old = umask(0);
  VOG_ASSERT_OK(FileManagerAdditions::ensureParentPathExistsForPath(target, uid, gid));
  umask(old);
  VOG_ASSERT_OK(Streams::writeData(bytesFromString("x"), target, uid, gid));
  // Each level made on the way is checked, not just the last, because a folder in the middle could
  // otherwise keep the wrong owner or mode.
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
  // Opening a link with O_NOFOLLOW gives ELOOP on Linux, but ENOTDIR when O_DIRECTORY is set as
  // well, so either counts as a refusal.
  EXPECT_TRUE(refused.error().isErrorWithDomain(kUnixErrorDomain, ELOOP) ||
              refused.error().isErrorWithDomain(kUnixErrorDomain, ENOTDIR))
      << refused.error().description();
  // The error alone would not show whether a folder had already been made behind the link before
  // the call gave up.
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
  // Given an owner, the same path is accepted although its parent is a plain file. Success from
  // this form therefore does not prove that the parent is a folder.
  VOG_EXPECT_OK(FileManagerAdditions::ensureParentPathExistsForPath(path, getuid(), getgid()));
  // The last component, z, is taken as the file to come, so x and y are the folders that have to
  // be made.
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
  // Sets the file's times back to 1000 seconds after the epoch, so the next touch shows as a later
  // time without waiting for the clock to move on.
  timespec past[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), past, 0), 0);
  VOG_ASSERT_OK(FileManagerAdditions::touchFileAtPath(f));
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000);

  auto made = FileManagerAdditions::createUniqueTempDirectoryWithTemplate((dir / "tmp.XXXXXX").string());
  VOG_ASSERT_OK(made);
  EXPECT_TRUE(std::filesystem::is_directory(*made));
  // The X characters are a pattern to be filled in, so the returned path is the one to use, not
  // the template passed in.
  EXPECT_NE(*made, (dir / "tmp.XXXXXX").string());
  // The folder "no" does not exist and is not made on the way, so the call returns an error.
  EXPECT_FALSE(FileManagerAdditions::createUniqueTempDirectoryWithTemplate((dir / "no" / "t.XXXXXX").string()).has_value());
}

}  // namespace
}  // namespace vog
