// The folder watch: a folder that appears later is reported, and while it
// is missing, changes in the ancestor it watches instead cost no more than
// the events themselves (no endless re-watching).
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "destinations/FolderWatcher.h"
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
  ASSERT_TRUE(watcher.start().has_value());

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

}  // namespace
}  // namespace vog
