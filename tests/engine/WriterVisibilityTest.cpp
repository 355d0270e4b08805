// WriterVisibility on real file systems: the scratch folder's disk, tmpfs,
// overlays the test mounts with their upper layer on either, a read-only
// overlay and a bindfs mount; and the upper layer read from mountinfo text.
#include "engine/WriterVisibility.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "groundwork/shared/UniqueFd.h"
#include "support/PeerProcess.h"
#include "support/ScratchMount.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

namespace fs = std::filesystem;
using Verdict = WriterVisibility::Verdict;

TEST(WriterVisibilityTest, AnOverlaysUpperLayerIsTakenFromTheSuperOptionsOfItsMount) {
  const std::string mountInfo =
      "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "480 22 0:52 / /srv/other rw - overlay overlay rw,lowerdir=/l,upperdir=/wrong,workdir=/w\n"
      "48 22 0:41 / /srv/a\\040b rw,relatime shared:7 master:2 - overlay overlay "
      "rw,lowerdir=/l1:/l2,upperdir=/dev/shm/a\\040b\\054c\\134d/upper,workdir=/dev/shm/w,uuid=on\n"
      "49 22 0:42 / /srv/ro ro,relatime - overlay overlay ro,lowerdir=/x:/y\n"
      "50 22 0:43 / /mnt/t rw - tmpfs tmpfs rw,upperdir=/not/an/overlay\n"
      "51 22 0:44 / /mnt/cut rw - overlay";
  struct Case {
    std::uint64_t id;
    std::optional<std::string> upper;
  } cases[] = {
      {48, "/dev/shm/a b,c\\d/upper"},
      {480, "/wrong"},
      {4, std::nullopt},
      {49, ""},
      {50, std::nullopt},
      {22, std::nullopt},
      {51, std::nullopt},
      {99, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriterVisibility::overlayUpperDir(mountInfo, c.id), c.upper) << "mount " << c.id;
  }
  EXPECT_EQ(WriterVisibility::overlayUpperDir("", 48), std::nullopt);
}

Verdict verdictOfFileAt(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd) << path << ": " << std::strerror(errno);
  return WriterVisibility::ofDescriptor(fd.get());
}

bool onTmpfs(const fs::path& path) {
  struct statfs st {};
  return ::statfs(path.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC;
}

TEST(WriterVisibilityTest, TmpfsIsReadEveryTimeAndADiskFileSystemIsNotAndTheVerdictIsKeptPerDevice) {
  test::ScratchDir disk;
  test::ScratchDir shm("/dev/shm");
  test::writeFile(disk.path() / "f", "disk");
  test::writeFile(shm.path() / "f", "memory");
  const bool scratchOnTmpfs = onTmpfs(disk.path());
  EXPECT_EQ(verdictOfFileAt(disk.path() / "f"), (Verdict{scratchOnTmpfs, false}));
  EXPECT_EQ(verdictOfFileAt(shm.path() / "f"), (Verdict{true, false}));

  WriterVisibility visibility;
  const struct stat shmFile = test::lstatOf(shm.path() / "f");
  EXPECT_EQ(visibility.at(AT_FDCWD, (shm.path() / "f").c_str(), shmFile), (Verdict{true, false}));
  // Kept for the device: another file of it is not looked at.
  EXPECT_EQ(visibility.at(AT_FDCWD, (shm.path() / "gone").c_str(), shmFile), (Verdict{true, false}));
  // A file that cannot be looked at is read: nothing can be told of it.
  struct stat elsewhere = test::lstatOf(disk.path() / "f");
  EXPECT_EQ(visibility.at(AT_FDCWD, (disk.path() / "gone").c_str(), elsewhere), (Verdict{true, true}));
  EXPECT_EQ(visibility.at(AT_FDCWD, (disk.path() / "f").c_str(), elsewhere), (Verdict{scratchOnTmpfs, false}));
}

// Overlays with their upper layer on tmpfs or on the scratch folder's disk,
// a read-only one, and a bindfs mount. Needs root; skips otherwise.
TEST(WriterVisibilityTest, AnOverlayAnswersAsItsUpperLayerAndNeitherAnOverlayNorFuseTrustsALease) {
  test::ScratchDir disk;
  test::ScratchDir shm("/dev/shm");
  const bool scratchOnTmpfs = onTmpfs(disk.path());
  struct Case {
    const char* name;
    fs::path lowerBase;
    fs::path upperBase;  // empty: read-only
    Verdict verdict;
  } cases[] = {
      {"all on tmpfs", shm.path(), shm.path(), {true, true}},
      {"upper on disk, lower on tmpfs", shm.path(), disk.path(), {scratchOnTmpfs, true}},
      {"upper on tmpfs, lower on disk", disk.path(), shm.path(), {true, true}},
      {"read-only, on tmpfs", shm.path(), fs::path(), {false, true}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    fs::path lower = c.lowerBase / ("lower" + tag);
    test::writeFile(lower / "f", "lower");
    // A read-only overlay takes two lower layers at least.
    if (c.upperBase.empty()) {
      fs::create_directories(c.lowerBase / ("second" + tag));
      lower += ":" + (c.lowerBase / ("second" + tag)).string();
    }
    fs::path upper, work;
    if (!c.upperBase.empty()) {
      upper = c.upperBase / ("upper" + tag);
      work = c.upperBase / ("work" + tag);
      fs::create_directories(upper);
      fs::create_directories(work);
      test::writeFile(upper / "g", "upper");
    }
    const fs::path at = disk.path() / ("merged" + tag);
    fs::create_directories(at);
    auto mount = test::ScratchMount::overlay(lower, upper, work, at);
    if (!mount) GTEST_SKIP() << mount.error().description();
    EXPECT_EQ(verdictOfFileAt(at / "f"), c.verdict);
    if (!upper.empty()) {
      EXPECT_EQ(verdictOfFileAt(at / "g"), c.verdict);
    }
  }

  if (!test::ScratchMount::bindfsInstalled()) VOG_SKIP_FOR_MISSING_PEER("bindfs is not installed");
  const fs::path behind = shm.path() / "behind";
  test::writeFile(behind / "f", "behind");
  const fs::path at = disk.path() / "fuse";
  fs::create_directories(at);
  auto mount = test::ScratchMount::bindfs(behind, at);
  if (!mount) GTEST_SKIP() << mount.error().description();
  EXPECT_EQ(verdictOfFileAt(at / "f"), (Verdict{false, true}));
}

}  // namespace
}  // namespace vog
