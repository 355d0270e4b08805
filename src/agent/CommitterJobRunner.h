// CommitterJobRunner is how the worker runs one engine job: normally in the
// helper program through a VogCommitterExecutor, or, when the environment
// variable NOFORK is set (any value), in the calling process with a
// Committer of its own, which makes the same delegate calls on the calling
// thread. Stateless; each call runs one job on the calling thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "agent/VogCommitterExecutor.h"
#include "engine/BackupParamSet.h"
#include "engine/CommitterDelegate.h"

namespace vog {

class CommitterJobRunner {
 public:
  enum class Command { Commit, Enforce, Cleanup };

  // The helper's argument for a command: "commit", "enforce" or "cleanup".
  static std::string_view commandName(Command command);
  // Whether NOFORK is set.
  static bool isNoFork();

  // Runs the job. `reset` (a restart was requested) matters only for a
  // commit run in process: the Committer's reset() then runs first, and its
  // failure is only logged. `helperPath` replaces the helper beside our
  // executable (tests). `runningHelper` (may be null) holds the helper
  // while it runs, so that another thread can end it.
  [[nodiscard]] static CommitterJobResult run(Command command, const BackupParamSet& bps,
                                              CommitterDelegate& delegate, bool reset,
                                              const std::optional<std::string>& helperPath = std::nullopt,
                                              RunningHelper* runningHelper = nullptr);
};

}  // namespace vog
