// The folder watcher's set-up: a start that fails closes what it opened,
// however often it is tried, and a start that succeeds reports a change.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "destinations/FolderWatcher.h"

namespace vog {
namespace {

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
  tight.rlim_cur = static_cast<rlim_t>(lowest + 1);
  for (int attempt = 0; kDescriptorLimitUsable && attempt < 2; ++attempt) {
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto started = watcher.start();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(started) << attempt;
    EXPECT_EQ(lowestFreeDescriptor(), lowest) << "attempt " << attempt << " left a descriptor open";
  }

  ASSERT_TRUE(watcher.start());
  std::ofstream(dir / "new-file") << "x";
  for (int i = 0; i < 200 && changes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(changes.load(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vog
