// HelperProcess is the process handle of one helper program run: it makes
// the two pipes that become the helper's standard input and output, starts
// the program with posix_spawn so that the child holds nothing of ours but
// those two pipes and standard error, and ends it again with SIGTERM (then
// SIGKILL) and waitpid, so no helper outlives its job or lingers as a zombie.
// Used by one thread, except signal(), which any thread may call while the
// object lives; the object ends a still-running helper on destruction.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "groundwork/shared/Error.h"
#include "groundwork/shared/UniqueFd.h"

namespace vog {

class HelperProcess {
 public:
  // How long a helper has to go after SIGTERM before it gets SIGKILL.
  static constexpr std::chrono::milliseconds kTerminationGrace{2000};

  // Makes both pipes, close-on-exec; check hasOutputPipe/hasInputPipe.
  HelperProcess();
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool hasOutputPipe() const { return outputRead_.valid(); }
  bool hasInputPipe() const { return inputWrite_.valid(); }

  // Starts the program at `path` (argument 0 is the path) with the input
  // pipe as its descriptor 0 and the output pipe as its descriptor 1; its
  // descriptor 2 is ours; every other descriptor is closed in the child.
  // Fails with "UnixErrorDomain" and the spawn's error number.
  [[nodiscard]] Result<void> launch(const std::string& path, const std::vector<std::string>& args);

  // Our ends: write to the helper's standard input, read its standard output.
  int inputFD() const { return inputWrite_.get(); }
  int outputFD() const { return outputRead_.get(); }
  // Closes our end of the helper's input: it reads the end of the stream.
  void closeInput() { inputWrite_.reset(); }
  pid_t pid() const { return pid_; }

  // Whether the helper has ended (and been reaped), waiting up to `wait`
  // for it. A pipe closes a moment before its process is gone, so a caller
  // that just met the end of the stream gives it a short wait.
  bool hasExited(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // The termination request: SIGTERM (with SIGCONT, so that a stopped
  // helper acts on it), SIGKILL after the grace period, and waitpid until it
  // is gone. Does nothing once the helper was reaped.
  void terminate();
  // Sends `number` to the helper unless it has not started or was reaped
  // already (its pid may then belong to another process). Any thread.
  bool signal(int number);
  // The wait status the helper ended with; meaningful once it was reaped.
  int exitStatus() const { return status_; }

 private:
  bool reap(bool block);

  UniqueFd inputRead_;  // the helper's standard input
  UniqueFd inputWrite_;
  UniqueFd outputRead_;
  UniqueFd outputWrite_;  // the helper's standard output
  std::mutex mutex_;  // pid_, reaped_ and status_: reaping against signal()
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace vog
