// The hardware address of this computer's first network interface (the
// lowest-named one that is not the loopback and has a non-zero address).
// Stateless; safe from any thread.
#pragma once
#include <optional>

#include "groundwork/shared/Bytes.h"

namespace vog {

class ComputerGUID {
 public:
  static std::optional<Bytes> myComputerGUID();
};

}  // namespace vog
