// ThreadPool runs posted tasks on a fixed set of worker threads, oldest task
// first. It knows nothing of what the tasks do: callers that need results in
// order, cancellation or back-pressure build them around it. post() may be
// called from any thread; the destructor drops the tasks that have not
// started, waits for the running ones to return, and joins every thread.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vog {

class ThreadPool {
 public:
  // One thread per core this process may use (CpuBudget), at least one.
  static unsigned defaultThreadCount();

  // threadCount 0 means defaultThreadCount().
  explicit ThreadPool(unsigned threadCount = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues the task; it runs on some worker thread. Tasks must not throw.
  void post(std::function<void()> task);
  unsigned threadCount() const { return static_cast<unsigned>(threads_.size()); }

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: started once the rest exists
};

}  // namespace vog
