// Whether threads of this process are ready to run (running, or waiting for
// a CPU) rather than asleep, as the kernel reports them. Both programs lower
// their own priority to the lowest there is, so on a busy machine a second
// of the wall clock may give them only a few milliseconds of CPU; a time-out
// that counts only the time in which its threads were asleep still catches a
// peer that never answers without failing on one that answered while we
// were not allowed to run.
#pragma once
#include <sys/types.h>

#include <string_view>

namespace vog {

class ThreadStates {
 public:
  // True when the thread `tid` of this process, or any of its threads named
  // `name`, is running or ready to run. False where the kernel does not say
  // (then time-outs are wall time).
  static bool anyRunnable(pid_t tid, std::string_view name);
};

}  // namespace vog
