/*
 * Workers loop in run(), asleep on wake_ until post() queues a task or the destructor sets
 * stopping_. mutex_ guards the queue and that flag, but is released while a task runs, so tasks
 * may post more.
 */
#include "groundwork/shared/ThreadPool.h"

#include <algorithm>

#include "groundwork/shared/CpuBudget.h"

namespace vog {

unsigned ThreadPool::defaultThreadCount() { return CpuBudget::usableCores(); }

ThreadPool::ThreadPool(unsigned threadCount) {
  const unsigned n = threadCount == 0 ? defaultThreadCount() : threadCount;
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(tasks_);
  }
  wake_.notify_all();
  // What the dropped tasks captured goes away now, outside the lock, while
  // the running ones finish.
  dropped.clear();
  for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void ThreadPool::run() {
  for (;;) {
    // Declared inside the loop so that a finished task's captures are destroyed before the worker
    // waits again.
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // Checked before the queue, so tasks still queued at shutdown do not start.
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace vog
