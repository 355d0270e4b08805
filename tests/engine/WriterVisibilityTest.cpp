// WriterVisibility on real file systems: the scratch folder's disk, tmpfs,
// ramfs, overlays the test mounts with their upper layer on either (its
// path with characters overlayfs escapes, or covered by a later mount), a
// read-only overlay and a bindfs mount; and the upper layer and the order
// of mounts read from mountinfo text.
#include "engine/WriterVisibility.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "groundwork/shared/UniqueFd.h"
#include "support/PeerProcess.h"
#include "support/ScratchMount.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

namespace fs = std::filesystem;
using Verdict = WriterVisibility::Verdict;
using Cause = WriterVisibility::Cause;

TEST(WriterVisibilityTest, AnOverlaysUpperLayerIsTakenFromTheSuperOptionsOfItsMount) {
  // mountinfo escapes with \ooo; overlayfs shows a layer as its option gave
  // it, with its own backslashes ("\," for a comma, "\\" for a backslash).
  const std::string mountInfo =
      "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "480 22 0:52 / /srv/other rw - overlay overlay rw,lowerdir=/l,upperdir=/wrong,workdir=/w\n"
      "48 22 0:41 / /srv/a\\040b rw,relatime shared:7 master:2 - overlay overlay "
      "rw,lowerdir=/l1:/l2,upperdir=/dev/shm/a\\040b\\134\\054c\\134\\134d/upper,workdir=/dev/shm/w,uuid=on\n"
      "47 22 0:40 / /tmp/ovt/m rw,relatime - overlay overlay "
      "rw,lowerdir=/tmp/ovt/l,upperdir=/tmp/ovt/u\\054x,workdir=/tmp/ovt/w\n"
      "49 22 0:42 / /srv/ro ro,relatime - overlay overlay ro,lowerdir=/x:/y\n"
      "50 22 0:43 / /mnt/t rw - tmpfs tmpfs rw,upperdir=/not/an/overlay\n"
      "51 22 0:44 / /mnt/cut rw - overlay";
  struct Case {
    std::uint64_t id;
    std::optional<std::string> upper;
  } cases[] = {
      {48, "/dev/shm/a b,c\\d/upper"},
      // A comma given through the newer mount interface, unescaped.
      {47, "/tmp/ovt/u,x"},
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

  // Older mounts come first.
  struct Order {
    std::uint64_t mount;
    std::uint64_t later;
    bool before;
  } orders[] = {
      {22, 48, true},  {480, 48, true}, {48, 480, false}, {48, 48, false},
      {99, 48, false}, {22, 99, false}, {50, 51, true},
  };
  for (const Order& o : orders) {
    EXPECT_EQ(WriterVisibility::listedBefore(mountInfo, o.mount, o.later), o.before) << o.mount << " " << o.later;
  }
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

// The verdict for the scratch folder's own file system: read every time
// only where TMPDIR is a tmpfs.
Verdict scratchVerdict(bool scratchOnTmpfs, bool overlay) {
  if (!scratchOnTmpfs) return Verdict{false, overlay, Cause::kTimesShowWrites};
  return Verdict{true, overlay, overlay ? Cause::kOverlayOnTmpfs : Cause::kTmpfs};
}

TEST(WriterVisibilityTest, TmpfsIsReadEveryTimeAndADiskFileSystemIsNotAndTheVerdictIsKeptPerDevice) {
  test::ScratchDir disk;
  test::ScratchDir shm("/dev/shm");
  test::writeFile(disk.path() / "f", "disk");
  test::writeFile(shm.path() / "f", "memory");
  const bool scratchOnTmpfs = onTmpfs(disk.path());
  const Verdict tmpfs{true, false, Cause::kTmpfs};
  EXPECT_EQ(verdictOfFileAt(disk.path() / "f"), scratchVerdict(scratchOnTmpfs, false));
  EXPECT_EQ(verdictOfFileAt(shm.path() / "f"), tmpfs);

  WriterVisibility visibility;
  const struct stat shmFile = test::lstatOf(shm.path() / "f");
  EXPECT_EQ(visibility.at(AT_FDCWD, (shm.path() / "f").c_str(), shmFile), tmpfs);
  // Kept for the device: another file of it is not looked at.
  EXPECT_EQ(visibility.at(AT_FDCWD, (shm.path() / "gone").c_str(), shmFile), tmpfs);
  // A file that cannot be looked at is read: nothing can be told of it.
  struct stat elsewhere = test::lstatOf(disk.path() / "f");
  EXPECT_EQ(visibility.at(AT_FDCWD, (disk.path() / "gone").c_str(), elsewhere),
            (Verdict{true, true, Cause::kNotAsked}));
  EXPECT_EQ(visibility.at(AT_FDCWD, (disk.path() / "f").c_str(), elsewhere), scratchVerdict(scratchOnTmpfs, false));
}

// Overlays with their upper layer on tmpfs, ramfs or the scratch folder's
// disk (there also in a folder whose name overlayfs escapes), a read-only
// one, one whose upper layer's path a later mount covers, ramfs itself, and
// a bindfs mount. Needs root; skips otherwise.
TEST(WriterVisibilityTest, AnOverlayAnswersAsItsUpperLayerAndNeitherAnOverlayNorFuseTrustsALease) {
  test::ScratchDir disk;
  test::ScratchDir shm("/dev/shm");
  const bool scratchOnTmpfs = onTmpfs(disk.path());
  const fs::path ram = disk.path() / "ramfs";
  fs::create_directories(ram);
  auto ramfs = test::ScratchMount::fileSystem("ramfs", ram);
  if (!ramfs) GTEST_SKIP() << ramfs.error().description();
  test::writeFile(ram / "f", "ram");
  EXPECT_EQ(verdictOfFileAt(ram / "f"), (Verdict{true, false, Cause::kRamfs}));

  struct Case {
    const char* name;
    fs::path lowerBase;
    fs::path upperBase;  // empty: read-only
    Verdict verdict;
    const char* upperName = "upper";
    // A disk folder mounted on the upper layer's path once the overlay is.
    bool covered = false;
  } cases[] = {
      {"all on tmpfs", shm.path(), shm.path(), {true, true, Cause::kOverlayOnTmpfs}},
      {"upper on disk, lower on tmpfs", shm.path(), disk.path(), scratchVerdict(scratchOnTmpfs, true)},
      {"upper on tmpfs, lower on disk", disk.path(), shm.path(), {true, true, Cause::kOverlayOnTmpfs}},
      {"upper on ramfs", disk.path(), ram, {true, true, Cause::kOverlayOnRamfs}},
      {"read-only, on tmpfs", shm.path(), fs::path(), {false, true, Cause::kTimesShowWrites}},
      {"upper on disk, named with a comma, a colon and a backslash", shm.path(), disk.path(),
       scratchVerdict(scratchOnTmpfs, true), "up,per:a\\b"},
      {"upper on tmpfs, named with a comma", disk.path(), shm.path(), {true, true, Cause::kOverlayOnTmpfs}, "up,per"},
      {"upper on tmpfs, its path covered by a later mount of a disk folder",
       disk.path(),
       shm.path(),
       {true, true, Cause::kOverlayUpperPathNewer},
       "upper",
       true},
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
      upper = c.upperBase / (c.upperName + tag);
      work = c.upperBase / ("work" + tag);
      fs::create_directories(upper);
      fs::create_directories(work);
      test::writeFile(upper / "g", "upper");
    }
    const fs::path at = disk.path() / ("merged" + tag);
    fs::create_directories(at);
    auto mount = test::ScratchMount::overlay(lower, upper, work, at);
    if (!mount) GTEST_SKIP() << mount.error().description();
    std::unique_ptr<test::ScratchMount> cover;
    if (c.covered) {
      const fs::path diskFolder = disk.path() / ("cover" + tag);
      fs::create_directories(diskFolder);
      auto bound = test::ScratchMount::bind(diskFolder, upper);
      ASSERT_TRUE(bound) << bound.error().description();
      cover = std::move(*bound);
    }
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
  EXPECT_EQ(verdictOfFileAt(at / "f"), (Verdict{false, true, Cause::kTimesShowWrites}));
}

}  // namespace
}  // namespace vog
