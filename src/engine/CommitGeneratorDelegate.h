// What commit generation asks of the job while it stores a folder's backup:
// whether to pause, to count progress, whether a checkpoint commit is due,
// and to show a status. The job's Committer implements it and passes the
// calls on to the job's owner. Called on the engine thread only; a failed
// Result is a refusal with the owner's error (code -7 stops the job).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "engine/CommitterDelegate.h"
#include "repository/Bucket.h"
#include "groundwork/http/HTTPThrottle.h"
#include "groundwork/shared/Error.h"

namespace vog {

class CommitGeneratorDelegate {
 public:
  virtual ~CommitGeneratorDelegate() = default;
  [[nodiscard]] virtual Result<PauseAnswer> commitGeneratorPauseRequested() = 0;
  // Bytes sent, or file bytes that needed no upload. When httpThrottle is
  // given, the answer may put the throttle to apply into it.
  [[nodiscard]] virtual Result<void> commitGeneratorAddedProgress(std::uint64_t bytes, bool notifyImmediate,
                                                                  std::optional<HTTPThrottle>* httpThrottle) = 0;
  // Takes progress back; the generator never sends it.
  virtual void commitGeneratorSubtractedProgress(std::uint64_t bytes) = 0;
  // Asked after every directory entry: true when a checkpoint commit is due.
  virtual bool commitGeneratorShouldSaveTrees() = 0;
  [[nodiscard]] virtual Result<void> commitGeneratorStatusMessageDidChange(const std::string& message) = 0;
  // The parameters' flag; uploads are made one at a time whatever it says.
  virtual bool commitGeneratorUploadInParallel() = 0;
  // Something the owner must hear of a folder whose backup was made (a
  // list of files of the backup it went on from that could not be read).
  virtual void commitGeneratorWarning(const Bucket& bucket, const std::string& text) { (void)bucket, (void)text; }
};

}  // namespace vog
