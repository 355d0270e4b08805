#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "groundwork/shared/FlockFile.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

using test::runCommand;
using test::ScratchDir;

// The descriptor this process holds on the path, or -1.
int heldDescriptor(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target == path) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

TEST(FlockFileTest, HeldLockIsSeenByAnotherProcessAndNotInherited) {
  ScratchDir dir;
  std::string path = (dir / "missing" / "folder" / "agent.lock").string();
  VOG_ASSERT_OK(FlockFile::acquire(path));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((dir / "missing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  int fd = heldDescriptor(path);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

  int status = -1;
  runCommand("flock -n " + test::shellQuoted(path) + " true", &status);
  EXPECT_EQ(status, 1);  // flock -n: the lock is held

  // A second acquire from this process opens a new description: also refused.
  auto again = FlockFile::acquire(path);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().isErrorWithDomain("FlockFileErrorDomain", 2));
}

TEST(FlockFileTest, FailsAtOnceWhileAnotherProcessHoldsIt) {
  ScratchDir dir;
  std::string path = (dir / "agent.lock").string();
  int ready[2], release[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Keep only our own ends, so the parent closing its end ends the read.
    close(ready[0]);
    close(release[1]);
    int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    char c = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto start = std::chrono::steady_clock::now();
  auto r = FlockFile::acquire(path);
  auto elapsed = std::chrono::steady_clock::now() - start;
  close(release[1]);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isErrorWithDomain("FlockFileErrorDomain", 2));
  EXPECT_EQ(r.error().description().rfind("failed to lock " + path + " because it was in use: ", 0), 0u);
  EXPECT_LT(elapsed, std::chrono::seconds(2));

  // A lock file that cannot be created is a Unix error.
  auto bad = FlockFile::acquire("/proc/self/no/such/lock");
  ASSERT_FALSE(bad.has_value());
}

}  // namespace
}  // namespace vog
