// Where a job keeps its running helper process while the helper runs, so
// that another thread can end it: the main thread, when the agent quits and
// the job did not end in time after the stop request (a helper that does
// not answer, for example one stopped with SIGSTOP). The job's thread sets
// and clears it; signal() may be called from any thread.
#pragma once
#include <mutex>

namespace vog {

class HelperProcess;

class RunningHelper {
 public:
  // The job's thread, around the helper's run; the process must stay alive
  // until clear() has returned.
  void set(HelperProcess* process);
  void clear();
  // Sends `number` to the running helper; false when none runs.
  bool signal(int number);

 private:
  std::mutex mutex_;
  HelperProcess* process_ = nullptr;
};

}  // namespace vog
