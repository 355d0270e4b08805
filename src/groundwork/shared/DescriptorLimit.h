// The process's limit on open file descriptors. A backup walk holds one
// descriptor per directory level, so deep folders need more than the common
// soft limit of 1,024; programs raise the soft limit to the hard one once at
// start. Stateless; call from one thread before others start.
#pragma once
#include <cstdint>

#include "groundwork/shared/Error.h"

namespace vog {

class DescriptorLimit {
 public:
  // Raises the soft RLIMIT_NOFILE to the hard limit and returns the new
  // soft limit. A soft limit already at the hard one is left alone.
  [[nodiscard]] static Result<std::uint64_t> raiseSoftLimitToHardLimit();
};

}  // namespace vog
