/*
 * Reads, writes and copies whole files for tests, reporting trouble through gtest instead of
 * return values. The writers, the copy and lstatOf record a failure and let the test run on, while
 * the mapping helper returns at its first failed step. The readers report nothing and give an
 * empty result for what is no regular file.
 */
#include "support/TestFiles.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <gtest/gtest.h>

#include "support/TestPaths.h"

namespace vog::test {

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  // The error is not looked at here: a folder that is missing after this makes the open below
  // fail, which is reported.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Checked after close(), which flushes what is still buffered: a full disk may show only then.
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void copyFolder(const std::filesystem::path& from, const std::filesystem::path& to) {
  int status = -1;
  const std::string output =
      runCommand("cp -a " + shellQuoted(from.string()) + " " + shellQuoted(to.string()) + " 2>&1", &status);
  if (status != 0) ADD_FAILURE() << "cannot copy " << from << " to " << to << ": " << output;
}

std::string readText(const std::filesystem::path& path) {
  // A folder opens, and reading it then throws.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Bytes readBytes(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct stat lstatOf(const std::filesystem::path& path) {
  struct stat st {};
  // EXPECT and not ASSERT, which returns without a value and so does not compile in a function
  // that gives one back.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

void overwriteThroughWritableMapping(const std::filesystem::path& path, char byte) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0) << path;
  const auto size = static_cast<std::size_t>(before.st_size);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  // The mapping stays valid once the descriptor is closed. An empty file fails the test at the
  // check below, as mmap() refuses a length of zero.
  void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  ::close(fd);
  ASSERT_NE(m, MAP_FAILED) << path;
  std::memset(m, byte, size);
  ASSERT_EQ(::munmap(m, size), 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0) << path;
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "a time moved: the test shows nothing";
  ASSERT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "a time moved: the test shows nothing";
}

}  // namespace vog::test
