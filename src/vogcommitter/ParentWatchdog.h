// ParentWatchdog ends the helper program once the agent that started it has
// gone, even while the engine is busy and not talking to the agent. The
// kernel tells us at once (a parent-death signal, set at start); a look at
// the parent process id every 0.5 seconds backs it up. One per process,
// started once from the main thread before any other thread exists, because
// the signal must stay blocked in every thread but the watchdog's.
#pragma once
#include <sys/types.h>

#include <chrono>

namespace vog {

class ParentWatchdog {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{500};

  // Records the parent, asks for the parent-death signal and starts the
  // detached watchdog thread, which exits the process with status 1 once
  // the parent has gone.
  static void start();
  // The parent process id recorded by start() (getppid() before that).
  static pid_t recordedParent();
  // Whether the recorded parent has gone: we were handed to another process
  // (the first process or a subreaper), or had been already at start.
  static bool parentHasGone();
};

}  // namespace vog
