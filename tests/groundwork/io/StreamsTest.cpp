// Stream copy and the atomic file write, with a concurrent reader process as
// the witness that no partial file is ever visible.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "groundwork/io/DataInputStream.h"
#include "groundwork/io/DataOutputStream.h"
#include "groundwork/io/FDInputStream.h"
#include "groundwork/io/Streams.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

// An input that fails after giving some bytes.
class FailingInputStream : public InputStream {
 public:
  Result<std::int64_t> read(std::uint8_t* buf, std::uint64_t len) override {
    if (given_ >= 10000) return fail("Test", 9, "input broke");
    const std::uint64_t n = std::min<std::uint64_t>(len, 1000);
    std::fill(buf, buf + n, 'x');
    given_ += n;
    return static_cast<std::int64_t>(n);
  }
  std::string description() const override { return "<failing>"; }

 private:
  std::uint64_t given_ = 0;
};

TEST(StreamsTest, TransferAddsToTheCounter) {
  DataInputStream is(bytesFromString("12345"), "five");
  DataOutputStream os;
  std::uint64_t counter = 10;
  auto copied = Streams::transferFrom(is, os);
  VOG_ASSERT_OK(copied);
  counter += *copied;
  EXPECT_EQ(counter, 15u);
  EXPECT_EQ(stringFromBytes(os.data()), "12345");

  FailingInputStream bad;
  DataOutputStream sink;
  auto r = Streams::transferFrom(bad, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().description(), "input broke");
  EXPECT_EQ(sink.data().size(), 10000u);  // what was read is still flushed
}

TEST(StreamsTest, AtomicWriteModeOwnerAndFailures) {
  test::ScratchDir dir;
  const std::string target = (dir / "file.dat").string();
  const mode_t old = umask(0);
  DataInputStream hello(bytesFromString("hello"), "hello");
  auto n = Streams::transferFromAtomicallyToFile(hello, target, getuid(), getgid());
  VOG_ASSERT_OK(n);
  umask(old);
  EXPECT_EQ(*n, 5u);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, getuid());

  if (getuid() == 0) {
    VOG_ASSERT_OK(Streams::writeData(bytesFromString("owned"), target, 4321, 8765));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
  }

  // A failing input leaves the old file and no temporary file behind.
  FailingInputStream bad;
  EXPECT_FALSE(Streams::transferFromAtomicallyToFile(bad, target).has_value());
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, getuid() == 0 ? "owned" : "hello");
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  auto missing = Streams::writeData(bytesFromString("x"), (dir / "no" / "f").string(), getuid(), getgid());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isErrorWithDomain("UnixErrorDomain", ENOENT));
  EXPECT_NE(missing.error().description().find("failed to make temp file with template"), std::string::npos);
}

// A reader process opens the target over and over while we replace it with
// files of different sizes and contents; each file it sees must be whole.
TEST(StreamsTest, ConcurrentReaderNeverSeesAPartialFile) {
  test::ScratchDir dir;
  const std::string target = (dir / "state.dat").string();
  auto content = [](int i) {
    const std::size_t size = 1000 + static_cast<std::size_t>(i % 7) * 50000;
    Bytes b(size, static_cast<std::uint8_t>('a' + i % 26));
    return b;
  };
  VOG_ASSERT_OK(Streams::writeData(content(0), target, getuid(), getgid()));
  const std::string script = (dir / "reader.py").string();
  std::ofstream(script) << R"PY(
import sys, time
path, stop = sys.argv[1], sys.argv[2]
import os
seen = bad = 0
open(stop + '.ready', 'w').close()
while not os.path.exists(stop):
    with open(path, 'rb') as f:
        data = f.read()
    seen += 1
    size_ok = len(data) in [1000 + k * 50000 for k in range(7)]
    if not size_ok or data.count(data[:1]) != len(data):
        bad += 1
print(seen, bad)
)PY";
  const std::string stop = (dir / "stop").string();
  FILE* reader = popen(("/usr/bin/python3 " + test::shellQuoted(script) + " " + test::shellQuoted(target) + " " +
                        test::shellQuoted(stop))
                           .c_str(),
                       "r");
  ASSERT_NE(reader, nullptr);
  // Start writing once the reader runs (python takes a moment to start).
  for (int waited = 0; waited < 1000 && !std::filesystem::exists(stop + ".ready"); ++waited) usleep(10000);
  for (int i = 1; i < 80; ++i) VOG_ASSERT_OK(Streams::writeData(content(i), target, getuid(), getgid()));
  std::ofstream(stop) << "";
  char line[100] = {};
  ASSERT_NE(fgets(line, sizeof line, reader), nullptr);
  pclose(reader);
  int seen = 0, bad = -1;
  ASSERT_EQ(sscanf(line, "%d %d", &seen, &bad), 2);
  EXPECT_GT(seen, 0);
  EXPECT_EQ(bad, 0);
}

// A writer killed while its temporary is open leaves "<name>.vogtmp.XXXXXX";
// the next write into the folder removes it, but never the temporary of a
// writer that is still at work (it holds a lock on it).
TEST(StreamsTest, TemporariesOfKilledWritersAreRemovedByTheNextWrite) {
  test::ScratchDir dir;
  const std::string target = (dir / "state.plist").string();
  int pipeFDs[2];
  ASSERT_EQ(::pipe(pipeFDs), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFDs[1]);
    FDInputStream never(pipeFDs[0], "pipe");  // blocks: the writer is killed mid-way
    (void)Streams::transferFromAtomicallyToFile(never, target);
    ::_exit(0);
  }
  ::close(pipeFDs[0]);
  auto temporaries = [&] {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name != "state.plist" && name != "live.vogtmp.LIVE01") names.push_back(name);
    }
    return names;
  };
  for (int i = 0; i < 500 && temporaries().empty(); ++i) ::usleep(10000);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(pipeFDs[1]);
  auto left = temporaries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("state.plist.vogtmp.")) << left[0];
  EXPECT_EQ(left[0].size(), std::string("state.plist.vogtmp.XXXXXX").size());

  // A writer at work elsewhere: its temporary is locked.
  const std::string live = (dir / "live.vogtmp.LIVE01").string();
  const int liveFD = ::open(live.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(liveFD, 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::flock(liveFD, LOCK_EX);
    ::pause();
    ::_exit(0);
  }
  ::usleep(100000);
  VOG_ASSERT_OK(Streams::writeData(bytesFromString("new"), target, getuid(), getgid()));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(liveFD);
  EXPECT_TRUE(temporaries().empty());
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_EQ(std::filesystem::file_size(target), 3u);
}

// Written for another user (as root for someone else), no symbolic link in
// the path is followed; the same write for ourselves may pass through one.
TEST(StreamsTest, WritesForAnotherUserFollowNoLinkInThePath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write for another user";
  test::ScratchDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  const std::string viaLink = (dir / "link" / "cache.dat").string();
  auto refused = Streams::writeData(bytesFromString("x"), viaLink, 4321, 8765);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().isErrorWithDomain(kUnixErrorDomain, ELOOP) ||
              refused.error().isErrorWithDomain(kUnixErrorDomain, ENOTDIR))
      << refused.error().description();
  EXPECT_TRUE(std::filesystem::is_empty(dir / "real"));
  // The final name may be a link: it is replaced, never written through.
  std::ofstream(dir / "victim") << "keep";
  std::filesystem::create_symlink(dir / "victim", dir / "real" / "cache.dat");
  VOG_ASSERT_OK(Streams::writeData(bytesFromString("new"), (dir / "real" / "cache.dat").string(), 4321, 8765));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "real" / "cache.dat"));
  std::ifstream victim(dir / "victim");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(victim)), {}), "keep");
  struct stat st;
  ASSERT_EQ(::stat((dir / "victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  VOG_EXPECT_OK(Streams::writeData(bytesFromString("x"), viaLink, getuid(), getgid()));
}

}  // namespace
}  // namespace vog
