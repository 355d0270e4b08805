// WriterVisibility on real file systems: the scratch folder's disk, tmpfs,
// ramfs, overlays the test mounts with their upper layer on either (its
// path with characters overlayfs escapes, covered by a later mount, or
// leading elsewhere since the mount), a read-only overlay and a bindfs
// mount; and the upper layer, the place and the order of mounts read from
// mountinfo text.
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
#include "support/EveryFileReadAgain.h"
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
      "52 22 0:41 /sub\\040dir /srv/bound rw - overlay overlay rw,upperdir=/u,workdir=/w\n"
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

  // Where a mount is: the folder of its file system it shows, and its mount point.
  using Place = WriterVisibility::MountPlace;
  struct Where {
    std::uint64_t mount;
    std::optional<Place> place;
  } places[] = {
      {48, Place{"/", "/srv/a b"}},
      {52, Place{"/sub dir", "/srv/bound"}},
      {22, Place{"/", "/"}},
      {99, std::nullopt},
  };
  for (const Where& w : places) {
    EXPECT_EQ(WriterVisibility::mountPlace(mountInfo, w.mount), w.place) << w.mount;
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
  // Its scratch folder is a disk, or tmpfs.
  VOG_SKIP_WHERE_EVERY_FILE_IS_READ_AGAIN_BUT_ON_TMPFS(disk.path());
  VOG_SKIP_WITHOUT_A_TMPFS_FOLDER();
  test::ScratchDir shm(test::tmpfsFolder());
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
  // A file that cannot be looked at is read: nothing can be told of it
  // (where the scratch folder is not on the same tmpfs, already known).
  struct stat elsewhere = test::lstatOf(disk.path() / "f");
  if (elsewhere.st_dev != shmFile.st_dev) {
    EXPECT_EQ(visibility.at(AT_FDCWD, (disk.path() / "gone").c_str(), elsewhere),
              (Verdict{true, true, Cause::kNotAsked}));
  }
  EXPECT_EQ(visibility.at(AT_FDCWD, (disk.path() / "f").c_str(), elsewhere), scratchVerdict(scratchOnTmpfs, false));
}

// Overlays with their upper layer on tmpfs, ramfs or the scratch folder's
// disk (there also in a folder whose name overlayfs escapes), a read-only
// one, one whose upper layer's path a later mount covers, one mounted
// through a link, and two whose upper layer's path leads to a disk folder
// since the mount: its link pointed elsewhere, or a folder on it renamed
// and another made in its place; ramfs itself, and a bindfs mount. Needs
// root; skips otherwise.
TEST(WriterVisibilityTest, AnOverlayAnswersAsItsUpperLayerAndNeitherAnOverlayNorFuseTrustsALease) {
  test::ScratchDir disk;
  VOG_SKIP_WITHOUT_A_TMPFS_FOLDER();
  test::ScratchDir shm(test::tmpfsFolder());
  const bool scratchOnTmpfs = onTmpfs(disk.path());
  const fs::path ram = disk.path() / "ramfs";
  fs::create_directories(ram);
  auto ramfs = test::ScratchMount::fileSystem("ramfs", ram);
  if (!ramfs) GTEST_SKIP() << ramfs.error().description();
  test::writeFile(ram / "f", "ram");
  EXPECT_EQ(verdictOfFileAt(ram / "f"), (Verdict{true, false, Cause::kRamfs}));

  // What becomes of the upper layer's path once the overlay is mounted.
  enum class Then {
    kNothing,
    // A disk folder is mounted on it.
    kCovered,
    // The link it was mounted through points to a disk folder instead.
    kLinkRepointed,
    // A folder on it is renamed (the layer goes with it) and a disk folder
    // made in its place.
    kRenamedAndRemade,
  };
  struct Case {
    const char* name;
    fs::path lowerBase;
    fs::path upperBase;  // empty: read-only
    Verdict verdict;
    const char* upperName = "upper";
    Then then = Then::kNothing;
    // Mounted with the path through a link (to a folder of upperBase).
    bool throughLink = false;
    // The layer is in a tmpfs of its own, on a path that leads through the
    // scratch folder's disk.
    bool inOwnTmpfs = false;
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
       Then::kCovered},
      {"upper on disk, mounted through a link", shm.path(), disk.path(), scratchVerdict(scratchOnTmpfs, true), "upper",
       Then::kNothing, true},
      {"upper on tmpfs, mounted through a link pointed to a disk folder since",
       disk.path(),
       shm.path(),
       {true, true, Cause::kOverlayUpperNotTheLayer},
       "upper",
       Then::kLinkRepointed,
       true},
      {"upper on tmpfs, a folder on its path renamed since and a disk folder made in its place",
       disk.path(),
       fs::path(),
       {true, true, Cause::kOverlayUpperNotTheLayer},
       "upper",
       Then::kRenamedAndRemade,
       false,
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    fs::path lower = c.lowerBase / ("lower" + tag);
    test::writeFile(lower / "f", "lower");
    // The tmpfs of a layer of its own: box/memory, box on the disk.
    const fs::path box = disk.path() / ("box" + tag);
    std::unique_ptr<test::ScratchMount> ownTmpfs;
    fs::path upperBase = c.upperBase;
    if (c.inOwnTmpfs) {
      upperBase = box / "memory";
      fs::create_directories(upperBase);
      auto made = test::ScratchMount::fileSystem("tmpfs", upperBase);
      ASSERT_TRUE(made) << made.error().description();
      ownTmpfs = std::move(*made);
    }
    // A read-only overlay takes two lower layers at least.
    if (upperBase.empty()) {
      fs::create_directories(c.lowerBase / ("second" + tag));
      lower += ":" + (c.lowerBase / ("second" + tag)).string();
    }
    fs::path upper, work, mountedUpper;
    const fs::path link = disk.path() / ("link" + tag);
    if (!upperBase.empty()) {
      const fs::path layers = c.throughLink ? upperBase / ("linked" + tag) : upperBase;
      upper = layers / (c.upperName + tag);
      work = layers / ("work" + tag);
      fs::create_directories(upper);
      fs::create_directories(work);
      test::writeFile(upper / "g", "upper");
      mountedUpper = upper;
      if (c.throughLink) {
        fs::create_directory_symlink(layers, link);
        mountedUpper = link / (c.upperName + tag);
      }
    }
    const fs::path at = disk.path() / ("merged" + tag);
    fs::create_directories(at);
    auto mount = test::ScratchMount::overlay(lower, mountedUpper, work, at);
    if (!mount) GTEST_SKIP() << mount.error().description();
    std::unique_ptr<test::ScratchMount> cover;
    // A folder on the disk where the path leads now, like the layer.
    const auto diskFolderLikeTheLayer = [&](const fs::path& folder) {
      fs::create_directories(folder);
      test::writeFile(folder / "g", "upper");
    };
    // Taken back at the end of the row, so that the mounts in it come off.
    struct RenamedBack {
      fs::path from, to;
      ~RenamedBack() {
        if (from.empty()) return;
        std::error_code ec;
        fs::remove_all(to, ec);
        fs::rename(from, to, ec);
      }
    } renamedBack;
    switch (c.then) {
      case Then::kNothing: break;
      case Then::kCovered: {
        const fs::path diskFolder = disk.path() / ("cover" + tag);
        fs::create_directories(diskFolder);
        auto bound = test::ScratchMount::bind(diskFolder, upper);
        ASSERT_TRUE(bound) << bound.error().description();
        cover = std::move(*bound);
        break;
      }
      case Then::kLinkRepointed: {
        const fs::path decoy = disk.path() / ("decoy" + tag);
        diskFolderLikeTheLayer(decoy / (c.upperName + tag));
        fs::remove(link);
        fs::create_directory_symlink(decoy, link);
        break;
      }
      case Then::kRenamedAndRemade: {
        const fs::path moved = disk.path() / ("box" + tag + " moved");
        fs::rename(box, moved);
        renamedBack.from = moved;
        renamedBack.to = box;
        diskFolderLikeTheLayer(box / "memory" / (c.upperName + tag));
        break;
      }
    }
    EXPECT_EQ(verdictOfFileAt(at / "f"), c.verdict);
    if (!upper.empty()) {
      EXPECT_EQ(verdictOfFileAt(at / "g"), c.verdict);
    }
    mount->reset();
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
