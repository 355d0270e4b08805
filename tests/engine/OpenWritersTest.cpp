// OpenWriters on a file the test holds in each way a program can write it,
// on tmpfs and on the scratch folder's disk file system: only descriptors
// and mappings that can write count, in this process or another, and the
// lease taken to tell is never left behind. On an overlay and a bindfs
// mount that the test makes, a granted lease cannot tell.
#include "engine/OpenWriters.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/WriterVisibility.h"
#include "groundwork/shared/UniqueFd.h"
#include "support/PeerProcess.h"
#include "support/ScratchMount.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

// Each way of holding the file, set up on the path and undone by the
// returned function.
enum class Hold {
  kNothing,
  kReadOnlyDescriptor,
  kReadOnlySharedMapping,
  kPrivateWritableMapping,
  kWriteOnlyDescriptor,
  kReadWriteDescriptor,
  kSharedWritableMappingOnly,
  kWriterInAChildProcess,
};

struct Held {
  int fd = -1;
  void* map = nullptr;
  pid_t child = -1;
  ~Held() {
    if (map != nullptr) ::munmap(map, 4096);
    if (fd >= 0) ::close(fd);
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
};

void hold(Hold how, const fs::path& path, Held& held) {
  switch (how) {
    case Hold::kNothing: return;
    case Hold::kReadOnlyDescriptor: held.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); return;
    case Hold::kReadOnlySharedMapping:
    case Hold::kPrivateWritableMapping: {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      held.map = ::mmap(nullptr, 4096, how == Hold::kReadOnlySharedMapping ? PROT_READ : PROT_READ | PROT_WRITE,
                        how == Hold::kReadOnlySharedMapping ? MAP_SHARED : MAP_PRIVATE, fd, 0);
      ::close(fd);
      ASSERT_NE(held.map, MAP_FAILED);
      if (how == Hold::kPrivateWritableMapping) static_cast<char*>(held.map)[0] = 'p';
      return;
    }
    case Hold::kWriteOnlyDescriptor: held.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC); return;
    case Hold::kReadWriteDescriptor: held.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC); return;
    case Hold::kSharedWritableMappingOnly: {
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      held.map = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ::close(fd);
      ASSERT_NE(held.map, MAP_FAILED);
      return;
    }
    case Hold::kWriterInAChildProcess: {
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      held.child = ::fork();
      ASSERT_GE(held.child, 0);
      if (held.child == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY);
        (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
        ::pause();
        ::_exit(0);
      }
      ::close(ready[1]);
      char c = 0;
      ASSERT_EQ(::read(ready[0], &c, 1), 1);
      ::close(ready[0]);
      ASSERT_EQ(c, 'y');
      return;
    }
  }
}

TEST(OpenWritersTest, OnlyADescriptorOrASharedMappingThatCanWriteCountsAndNoLeaseStaysBehind) {
  struct Case {
    const char* name;
    Hold hold;
    OpenWriters::Answer answer;
  } cases[] = {
      {"nothing", Hold::kNothing, OpenWriters::Answer::kNone},
      {"read-only descriptor", Hold::kReadOnlyDescriptor, OpenWriters::Answer::kNone},
      {"read-only shared mapping", Hold::kReadOnlySharedMapping, OpenWriters::Answer::kNone},
      {"written private mapping", Hold::kPrivateWritableMapping, OpenWriters::Answer::kNone},
      {"write-only descriptor", Hold::kWriteOnlyDescriptor, OpenWriters::Answer::kPresent},
      {"read-write descriptor", Hold::kReadWriteDescriptor, OpenWriters::Answer::kPresent},
      {"writable shared mapping, its descriptor closed", Hold::kSharedWritableMappingOnly,
       OpenWriters::Answer::kPresent},
      {"writer in another process", Hold::kWriterInAChildProcess, OpenWriters::Answer::kPresent},
  };
  test::ScratchDir disk;
  {
    // On an overlay (a container's root file system) or a FUSE mount a
    // granted lease cannot tell: the next test looks at that.
    UniqueFd folder(::open(disk.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    if (WriterVisibility::ofDescriptor(folder.get()).leaseMissesWriters) {
      GTEST_SKIP() << "the scratch folder " << disk.path() << " is on an overlay or a FUSE mount, where a granted"
                   << " lease cannot tell: TMPDIR on a disk tests this";
    }
  }
  VOG_SKIP_WITHOUT_A_TMPFS_FOLDER();
  // Removed however the test leaves (an assertion in the loop included).
  test::ScratchDir shm(test::tmpfsFolder());
  for (const fs::path& dir : {shm.path(), disk.path()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(dir.string() + ": " + c.name);
      const fs::path path = dir / "file";
      test::writeFile(path, std::string(8192, 'x'));
      {
        Held held;
        hold(c.hold, path, held);
        UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(reader);
        EXPECT_EQ(OpenWriters::onDescriptor(reader.get()), c.answer);
        // Given back: a writer that comes now opens at once, and a
        // non-blocking one is not refused.
        UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        EXPECT_TRUE(writer) << std::strerror(errno);
        EXPECT_EQ(::fcntl(reader.get(), F_GETLEASE), F_UNLCK);
      }
      fs::remove(path);
    }
  }
}

// Where the lease looks at another inode than the writer holds: an overlay
// (the mapping holds the upper layer's file), or a bindfs mount (a writer
// of the folder behind it). A granted lease cannot tell there; a refused one
// still means a writer. Needs root to mount; skips otherwise.
TEST(OpenWritersTest, AGrantedLeaseCannotTellOnAnOverlayOrAFuseMountAndARefusedOneStillMeansAWriter) {
  test::ScratchDir disk;
  VOG_SKIP_WITHOUT_A_TMPFS_FOLDER();
  test::ScratchDir shm(test::tmpfsFolder());
  using enum OpenWriters::Answer;
  struct Case {
    const char* name;
    Hold hold;
    bool throughTheMount;  // else on the file behind it
    OpenWriters::Answer onOverlay;
    OpenWriters::Answer onFuse;
  } cases[] = {
      {"nothing", Hold::kNothing, true, kUnknown, kUnknown},
      {"read-write descriptor", Hold::kReadWriteDescriptor, true, kPresent, kPresent},
      // FUSE's mapping holds its own file; an overlay's, the upper layer's.
      {"writable shared mapping, its descriptor closed", Hold::kSharedWritableMappingOnly, true, kUnknown, kPresent},
      {"read-write descriptor behind the mount", Hold::kReadWriteDescriptor, false, kUnknown, kUnknown},
  };
  struct Mount {
    std::string name;
    std::unique_ptr<test::ScratchMount> mount;
    fs::path behind;  // where the file lies behind the mount
    bool fuse = false;
  };
  std::vector<Mount> mounts;
  for (const fs::path& upperBase : {shm.path(), disk.path()}) {
    const std::string tag = std::to_string(mounts.size());
    const fs::path upper = upperBase / ("upper" + tag);
    const fs::path work = upperBase / ("work" + tag);
    const fs::path at = disk.path() / ("merged" + tag);
    for (const fs::path& dir : {shm.path() / ("lower" + tag), upper, work, at}) fs::create_directories(dir);
    auto mount = test::ScratchMount::overlay(shm.path() / ("lower" + tag), upper, work, at);
    if (!mount) GTEST_SKIP() << mount.error().description();
    mounts.push_back({"overlay, upper layer in " + upperBase.string(), std::move(*mount), upper});
  }
  if (!test::ScratchMount::bindfsInstalled()) VOG_SKIP_FOR_MISSING_PEER("bindfs is not installed");
  const fs::path behind = disk.path() / "behind";
  const fs::path at = disk.path() / "fuse";
  fs::create_directories(behind);
  fs::create_directories(at);
  auto fuse = test::ScratchMount::bindfs(behind, at);
  if (!fuse) GTEST_SKIP() << fuse.error().description();
  mounts.push_back({"bindfs", std::move(*fuse), behind, true});

  for (const Mount& m : mounts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(m.name + ": " + c.name);
      const fs::path path = m.mount->path() / "file";
      // Made through the mount, so that an overlay's file is on its upper layer.
      test::writeFile(path, std::string(8192, 'x'));
      {
        Held held;
        hold(c.hold, c.throughTheMount ? path : m.behind / "file", held);
        UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(reader);
        EXPECT_EQ(OpenWriters::onDescriptor(reader.get()), m.fuse ? c.onFuse : c.onOverlay);
        EXPECT_EQ(::fcntl(reader.get(), F_GETLEASE), F_UNLCK);
      }
      fs::remove(path);
    }
  }
}

}  // namespace
}  // namespace vog
