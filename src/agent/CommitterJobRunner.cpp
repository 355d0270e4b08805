/*
 * Runs one engine job to its end on the calling thread, by one of two routes that report through
 * the same result type. The usual route hands the parameters and delegate to an executor that
 * drives the helper; the other calls a Committer directly.
 */
#include "agent/CommitterJobRunner.h"

#include <cstdlib>

#include "engine/Committer.h"
#include "groundwork/shared/Log.h"

namespace vog {

std::string_view CommitterJobRunner::commandName(Command command) {
  switch (command) {
    case Command::Commit: return "commit";
    case Command::Enforce: return "enforce";
    case Command::Cleanup: return "cleanup";
  }
  // Reached only by a value outside the enumeration, since every enumerator returns above.
  return "commit";
}

bool CommitterJobRunner::isNoFork() { return std::getenv("NOFORK") != nullptr; }

CommitterJobResult CommitterJobRunner::run(Command command, const BackupParamSet& bps, CommitterDelegate& delegate,
                                           bool reset, const std::optional<std::string>& helperPath,
                                           RunningHelper* runningHelper) {
  if (!isNoFork()) {
    VogCommitterExecutor executor = helperPath ? VogCommitterExecutor(bps, delegate, *helperPath)
                                               : VogCommitterExecutor(bps, delegate);
    // Must come before execute(), which occupies this thread until the job ends.
    executor.setRunningHelper(runningHelper);
    return executor.execute(commandName(command));
  }

  LogWarn("NOT spawning vogcommitter");
  Committer committer(bps, delegate);
  Result<void> result;
  switch (command) {
    case Command::Commit:
      if (reset) {
        // A failed reset does not stop the commit that follows.
        if (auto r = committer.reset(); !r) LogError("error resetting: {}", r.error().description());
      }
      result = committer.commit();
      break;
    case Command::Enforce: result = committer.enforce(); break;
    case Command::Cleanup: result = committer.removeUnreferencedObjects(); break;
  }
  // The result's error is itself optional, hence the explicit wrapping.
  if (!result) return std::unexpected(std::optional<Error>(result.error()));
  return {};
}

}  // namespace vog
