// VogCommitterExecutor runs one engine job in the helper program
// `vogcommitter`: it starts the helper with the job's command, writes the
// job's parameters to the helper's standard input, then serves the helper's
// requests one at a time by calling the job owner's CommitterDelegate
// methods and writing their answers back, until the helper reports the
// job's end (message 10). The helper is then ended and reaped, whatever
// happened. One executor runs one job, entirely on the calling thread (there
// is no reader thread), and every delegate call happens on that thread.
//
// The calling process must ignore SIGPIPE (the agent does from its start):
// a helper that dies makes our next write fail instead of ending us.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/HelperProcess.h"
#include "agent/RunningHelper.h"
#include "engine/BackupParamSet.h"
#include "engine/CommitterDelegate.h"
#include "groundwork/shared/Error.h"

namespace vog {

class BufferedInputStream;
class BufferedOutputStream;

// How an engine run ended. The error of a failure may be absent: a helper
// may report a failed job without one, and the worker then words its own.
using CommitterJobResult = std::expected<void, std::optional<Error>>;

class VogCommitterExecutor {
 public:
  static constexpr std::string_view errorDomain() { return "VogCommitterExecutorErrorDomain"; }
  // The helper ended before reporting the job's end.
  static constexpr std::int64_t kErrorHelperCrashed = -15;
  static constexpr std::string_view kHelperName = "vogcommitter";

  // The helper installed beside the running program's own executable; never
  // looked up on PATH.
  static std::string defaultHelperPath();

  // The owner must outlive the executor.
  VogCommitterExecutor(BackupParamSet bps, CommitterDelegate& delegate);
  // Runs the helper at `helperPath` instead (tests).
  VogCommitterExecutor(BackupParamSet bps, CommitterDelegate& delegate, std::string helperPath);
  VogCommitterExecutor(const VogCommitterExecutor&) = delete;
  VogCommitterExecutor& operator=(const VogCommitterExecutor&) = delete;

  // "commit", "enforce" and "cleanup".
  [[nodiscard]] CommitterJobResult commit() { return execute("commit"); }
  [[nodiscard]] CommitterJobResult enforce() { return execute("enforce"); }
  [[nodiscard]] CommitterJobResult removeUnreferencedObjects() { return execute("cleanup"); }

  // Starts the helper with `command`, runs the protocol to its end and ends
  // the helper. Succeeds only when the helper's message 10 reported success.
  [[nodiscard]] CommitterJobResult execute(std::string_view command);

  // Where the helper is kept while it runs, so that another thread can end
  // it (not owned; may be null).
  void setRunningHelper(RunningHelper* runningHelper) { runningHelper_ = runningHelper; }

 private:
  CommitterJobResult runVogCommitter(BufferedInputStream& bis, BufferedOutputStream& bos);
  // Serves one request of a type other than 10; false (with the error) ends the job.
  Result<void> serveRequest(std::uint32_t type, BufferedInputStream& bis, BufferedOutputStream& bos);

  BackupParamSet bps_;
  CommitterDelegate& committerDelegate_;
  std::string helperPath_;
  HelperProcess task_;
  RunningHelper* runningHelper_ = nullptr;
  // The error of the next retry question (message 101), until it comes.
  std::optional<Error> transientError_;
};

}  // namespace vog
