// OpenWriters on a file the test holds in each way a program can write it,
// on tmpfs and on the scratch folder's disk file system: only descriptors
// and mappings that can write count, in this process or another, and the
// lease taken to tell is never left behind.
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
#include <string>

#include "groundwork/shared/UniqueFd.h"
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
  std::string shmTemplate = "/dev/shm/vogtest.XXXXXX";
  ASSERT_NE(::mkdtemp(shmTemplate.data()), nullptr);
  const fs::path shm = shmTemplate;
  for (const fs::path& dir : {shm, disk.path()}) {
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
  fs::remove_all(shm);
}

}  // namespace
}  // namespace vog
