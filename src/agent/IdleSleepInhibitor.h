// Keeps the computer from idle sleep while a backup runs ("VogNoSleep"): a
// logind inhibitor lock of the kind "idle" taken over the system bus, held as
// the descriptor logind hands out and released by closing it. Main thread.
#pragma once
#include <memory>

#include "groundwork/shared/Error.h"
#include "groundwork/shared/UniqueFd.h"

namespace vog {

class IdleSleepInhibitor {
 public:
  [[nodiscard]] static Result<std::unique_ptr<IdleSleepInhibitor>> create();
  ~IdleSleepInhibitor();
  IdleSleepInhibitor(const IdleSleepInhibitor&) = delete;
  IdleSleepInhibitor& operator=(const IdleSleepInhibitor&) = delete;
  [[nodiscard]] Result<void> release();

 private:
  explicit IdleSleepInhibitor(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace vog
