// What change calculation asks of the job while it walks a folder: whether to
// pause, to add bytes to the job's estimate, and to show a status. The job's
// Committer implements it and passes each call on to the job's owner. Called
// on the engine thread only; a failed Result is a refusal with the owner's
// error.
#pragma once
#include <cstdint>
#include <string>

#include "engine/CommitterDelegate.h"
#include "groundwork/shared/Error.h"

namespace vog {

class CommitCalculatorDelegate {
 public:
  virtual ~CommitCalculatorDelegate() = default;
  [[nodiscard]] virtual Result<PauseAnswer> commitCalculatorPauseRequested() = 0;
  [[nodiscard]] virtual Result<void> commitCalculatorAddedUploadBytes(std::uint64_t bytes) = 0;
  [[nodiscard]] virtual Result<void> commitCalculatorStatusMessageDidChange(const std::string& message) = 0;
};

}  // namespace vog
