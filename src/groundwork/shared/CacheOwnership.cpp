#include "groundwork/shared/CacheOwnership.h"

namespace vog {

CacheOwnership& CacheOwnership::shared() {
  // Made once (thread-safe static initialisation) and never destroyed.
  static CacheOwnership* instance = new CacheOwnership();
  return *instance;
}

}  // namespace vog
