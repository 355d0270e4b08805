// How agent objects reach the main thread, whose Qt event loop serves every
// timer, file watch and bus signal: run a function there and wait for it, or
// queue it (optionally after a delay). The main thread is the thread of the
// QCoreApplication; every call is safe from any thread. A call made on the
// main thread itself runs at once (runAndWait) or is queued like any other.
#pragma once
#include <chrono>
#include <functional>

namespace vog {

class MainLoop {
 public:
  static bool isMainThread();
  // Runs `work` on the main thread and returns when it has run. Without an
  // application object (or on the main thread) it runs on the calling thread.
  static void runAndWait(const std::function<void()>& work);
  // Queues `work` to the main thread; runs in queue order.
  static void post(std::function<void()> work);
  // Queues `work` to run on the main thread after `delay`.
  static void postAfter(std::chrono::milliseconds delay, std::function<void()> work);
  // Throws std::logic_error("must be on main thread") off the main thread.
  static void assertMainThread();
};

}  // namespace vog
