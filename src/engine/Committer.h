// Committer is the engine's job object: one job (backup, enforce or cleanup)
// for one destination and one computer, run synchronously on the calling
// thread (the helper program's main thread, or the agent's worker thread when
// the agent runs the engine itself). It reports to its owner, a
// CommitterDelegate, and is the delegate of everything it starts. Not
// thread-safe: one job, one thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/BackupParamSet.h"
#include "engine/CommitterDelegate.h"
#include "groundwork/shared/Date.h"
#include "groundwork/shared/Error.h"

namespace vog {

class Committer {
 public:
  static constexpr std::string_view errorDomain() { return "CommitterErrorDomain"; }

  // The owner must outlive the Committer.
  Committer(BackupParamSet bps, CommitterDelegate& delegate);
  ~Committer();
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // "commit": backs up every folder of the destination that is not archived.
  [[nodiscard]] Result<void> commit();
  // "enforce": validates every stored backup, then enforces the budget.
  [[nodiscard]] Result<void> enforce();
  // "cleanup": removes objects that no commit references.
  [[nodiscard]] Result<void> removeUnreferencedObjects();
  // Removes the destination's in-progress folder (in-process runner only).
  [[nodiscard]] Result<void> reset();

  Date backupStartDate() const;
  std::uint64_t transferred() const;
  std::uint64_t total() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vog
