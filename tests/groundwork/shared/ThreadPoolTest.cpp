/*
 * Posts lambdas to a ThreadPool and judges it by what they leave behind: atomic counters, the ids
 * of the threads they ran on and the use count of a captured pointer. Each pool lives in an inner
 * scope, so its destructor runs before the final checks. What the tasks refer to is declared
 * outside that scope and outlives the workers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "groundwork/shared/ThreadPool.h"

namespace vog {
namespace {

TEST(ThreadPoolTest, RunsEveryTaskOnItsWorkers) {
  std::atomic<int> ran{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  {
    ThreadPool pool(4);
    EXPECT_EQ(pool.threadCount(), 4u);
    for (int i = 0; i < 200; ++i) {
      pool.post([&] {
        {
          std::lock_guard lock(mutex);
          threads.insert(std::this_thread::get_id());
        }
        // Counted last, so once ran reaches 200 every thread id is already in the set.
        ++ran;
      });
    }
    while (ran.load() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ran.load(), 200);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  EXPECT_LE(threads.size(), 4u);
  EXPECT_GE(ThreadPool::defaultThreadCount(), 1u);
}

// The destructor waits for the running task, drops the queued ones without
// running them, and releases what they captured.
TEST(ThreadPoolTest, DestructorDropsQueuedTasksAndWaitsForTheRunningOne) {
  std::atomic<bool> release{false};
  std::atomic<bool> running{false};
  std::atomic<int> ran{0};
  auto captured = std::make_shared<int>(7);
  std::thread releaser;
  {
    ThreadPool pool(1);
    pool.post([&] {
      running = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++ran;
    });
    for (int i = 0; i < 50; ++i) pool.post([&ran, captured] { ++ran; });
    // The local pointer plus 50 queued copies; the single worker is still held in the first task,
    // so none is released yet.
    EXPECT_EQ(captured.use_count(), 51);
    while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The running task is let go once the queued ones are dropped.
    releaser = std::thread([&] {
      while (captured.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      release = true;
    });
  }
  releaser.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(captured.use_count(), 1);
}

}  // namespace
}  // namespace vog
