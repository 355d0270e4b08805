/*
 * One mutex guards the pointer, so a signal() under way finishes before clear() returns and the
 * process may go.
 */
#include "agent/RunningHelper.h"

#include "agent/HelperProcess.h"

namespace vog {

void RunningHelper::set(HelperProcess* process) {
  std::lock_guard lock(mutex_);
  process_ = process;
}

void RunningHelper::clear() {
  std::lock_guard lock(mutex_);
  process_ = nullptr;
}

bool RunningHelper::signal(int number) {
  std::lock_guard lock(mutex_);
  return process_ != nullptr && process_->signal(number);
}

}  // namespace vog
