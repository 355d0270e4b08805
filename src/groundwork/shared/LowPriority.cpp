/*
 * Reads the environment variable; unset and empty both count as false.
 */
#include "groundwork/shared/LowPriority.h"

#include <cstdlib>

namespace vog {

bool LowPriority::keptForTests() {
  const char* keep = std::getenv("VOG_TEST_KEEP_PRIORITY");
  return keep != nullptr && *keep != '\0';
}

}  // namespace vog
