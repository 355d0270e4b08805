// The folder watch: a folder that appears later is reported, and while it
// is missing, changes in the ancestor it watches instead cost no more than
// the events themselves (no endless re-watching); a start that fails closes
// what it opened, however often it is tried.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "destinations/FolderWatcher.h"
#include "support/ResultAssertions.h"
#include "support/TestPaths.h"

namespace vog {
namespace {

namespace fs = std::filesystem;

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <class F>
bool waitFor(F done) {
  for (int i = 0; i < 300; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(FolderWatcherTest, AMissingFolderIsWaitedForQuietlyAndReportedWhenItAppears) {
  test::ScratchDir dir;
  const fs::path folder = dir.path() / "later" / "pause";
  std::atomic<int> reports{0};
  FolderWatcher watcher(folder.string(), std::chrono::milliseconds(100), [&] { ++reports; });
  VOG_ASSERT_OK(watcher.start());

  // Unrelated entries appear in the watched ancestor: no report, and no busy loop.
  std::ofstream(dir.path() / "sibling.txt") << "x";
  fs::create_directories(dir.path() / "other");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double before = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_LT(cpuSeconds() - before, 0.3) << "the watch spins while the folder is missing";
  EXPECT_EQ(reports, 0);

  // The folder appears (its parent first): reported; then a change inside it.
  fs::create_directories(folder);
  EXPECT_TRUE(waitFor([&] { return reports >= 1; }));
  const int afterAppearing = reports;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::ofstream(folder / "pause.plist") << "x";
  EXPECT_TRUE(waitFor([&] { return reports > afterAppearing; }));
}

// The lowest free descriptor number.
int lowestFreeDescriptor() {
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

TEST(FolderWatcherTest, AFailedStartLeavesNoDescriptorOpenAndALaterOneWorks) {
  const auto dir = std::filesystem::temp_directory_path() / ("vog_watch_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::atomic<int> changes{0};
  FolderWatcher watcher(dir.string(), std::chrono::milliseconds(10), [&] { ++changes; });

#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers probe memory through a pipe of their own while a failure
  // is worded, which the descriptor limit below forbids; unsanitized builds
  // (the Release build of the tests) run this part.
  constexpr bool kDescriptorLimitUsable = false;
#else
  constexpr bool kDescriptorLimitUsable = true;
#endif
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest = lowestFreeDescriptor();
  // Room for exactly one more descriptor: inotify gets it, the stop event
  // does not, and the start fails half-way.
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest) + 1;
  for (int attempt = 0; kDescriptorLimitUsable && attempt < 2; ++attempt) {
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto started = watcher.start();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(started) << attempt;
    EXPECT_EQ(lowestFreeDescriptor(), lowest) << "attempt " << attempt << " left a descriptor open";
  }

  VOG_ASSERT_OK(watcher.start());
  std::ofstream(dir / "new-file") << "x";
  for (int i = 0; i < 200 && changes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(changes.load(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vog
