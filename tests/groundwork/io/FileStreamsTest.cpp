// Descriptor and file streams against real pipes and files.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "groundwork/io/FDInputStream.h"
#include "groundwork/io/FDOutputStream.h"
#include "groundwork/io/FileInputStream.h"
#include "groundwork/io/FileOutputStream.h"
#include "support/ResultAssertions.h"
#include "support/TestFiles.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

TEST(FDInputStreamTest, TimeoutOnSilentPipe) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  FDInputStream is(fds[0], 1, "silent pipe");
  std::uint8_t buf[10];
  const auto start = std::chrono::steady_clock::now();
  auto r = is.read(buf, sizeof buf);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isErrorWithDomain("InputStreamErrorDomain", -11));
  EXPECT_EQ(r.error().description(), "read timeout");
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(3));
  // Data and the end of the pipe come through; the stream never closes the fd.
  ASSERT_EQ(write(fds[1], "hello", 5), 5);
  close(fds[1]);
  EXPECT_EQ(*is.read(buf, sizeof buf), 5);
  EXPECT_EQ(*is.read(buf, sizeof buf), 0);
  EXPECT_EQ(fcntl(fds[0], F_GETFD), FD_CLOEXEC);
  close(fds[0]);
}

TEST(FDInputStreamTest, OffsetAndLength) {
  test::ScratchDir dir;
  std::ofstream(dir / "f") << "0123456789";
  const int fd = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  FDInputStream is(fd, std::uint64_t{3}, std::uint64_t{4}, "f");
  EXPECT_EQ(is.description(), fmt::format("<FDInputStream fd={} offset=3 length=4 f", fd));
  EXPECT_EQ(stringFromBytes(*is.slurp()), "3456");
  close(fd);

  FDOutputStream os(-1);
  auto w = os.write(reinterpret_cast<const std::uint8_t*>("x"), 1);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().isErrorWithDomain("UnixErrorDomain", EBADF));
}

// A named pipe, a Unix socket or a folder in a file's place is refused at
// once as not a regular file: opening a pipe without a writer would wait
// for ever, and a socket cannot be opened at all. The pipe here has a writer and
// bytes in it, so that a stream that took it would read them, not hang.
TEST(FileInputStreamTest, RangesLinksMissingFilesAndOtherThanRegularFiles) {
  test::ScratchDir dir;
  std::ofstream(dir / "f") << "0123456789";
  std::filesystem::create_symlink(dir / "f", dir / "link");
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mknod((dir / "socket").c_str(), S_IFSOCK | 0600, 0), 0);
  const int writer = ::open((dir / "pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "abc", 3), 3);
  struct Case {
    std::string name;
    std::uint64_t offset, length;
    std::string content;
    int err;
  };
  const std::vector<Case> cases = {
      {"f", 0, FileInputStream::kToEnd, "0123456789", 0},
      {"f", 2, 3, "234", 0},
      {"f", 8, 100, "89", 0},  // the file ends before the range
      {"link", 0, 10, "", ELOOP},
      {"missing", 0, 10, "", ENOENT},
      {"folder", 0, 10, "", EINVAL},
      {"socket", 0, 10, "", EINVAL},
  };
  for (const auto& c : cases) {
    FileInputStream is((dir / c.name).string(), c.offset, c.length);
    auto r = is.slurp();
    if (c.err) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().isErrorWithDomain("UnixErrorDomain", c.err)) << r.error().description();
      if (c.err == EINVAL) {
        EXPECT_EQ(r.error().description(), (dir / c.name).string() + " is not a regular file");
      }
    } else {
      VOG_ASSERT_OK(r) << c.name;
      EXPECT_EQ(stringFromBytes(*r), c.content);
    }
  }
  // One read: a stream that took the pipe would return its three bytes.
  FileInputStream pipe((dir / "pipe").string(), 0, FileInputStream::kToEnd);
  std::uint8_t buf[10];
  auto r = pipe.read(buf, sizeof buf);
  ASSERT_FALSE(r.has_value()) << *r;
  EXPECT_EQ(r.error().description(), (dir / "pipe").string() + " is not a regular file");
  ::close(writer);
}

TEST(FileOutputStreamTest, TruncatesAtFirstWriteAppendsAndSetsMode) {
  test::ScratchDir dir;
  const auto p = dir / "out";
  std::ofstream(p) << "old content";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>("new");
  {
    FileOutputStream os(p.string(), false);
    EXPECT_EQ(test::readText(p), "old content");  // not at creation
    VOG_ASSERT_OK(os.write(bytes, 3));
    EXPECT_EQ(test::readText(p), "new");
  }
  {
    FileOutputStream os(p.string(), getuid(), getgid(), true);
    VOG_ASSERT_OK(os.write(bytes, 3));
    EXPECT_EQ(os.bytesWritten(), 3u);
  }
  EXPECT_EQ(test::readText(p), "newnew");

  const auto fresh = dir / "fresh";
  const mode_t old = umask(0);
  {
    FileOutputStream os(fresh.string(), false);
    VOG_ASSERT_OK(os.open());
    VOG_ASSERT_OK(os.seekTo(4));
    VOG_ASSERT_OK(os.write(bytes, 3));
  }
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 7);

  std::filesystem::create_symlink(p, dir / "link");
  FileOutputStream viaLink((dir / "link").string(), false);
  EXPECT_FALSE(viaLink.write(bytes, 3).has_value());
  EXPECT_EQ(test::readText(p), "newnew");
}

}  // namespace
}  // namespace vog
