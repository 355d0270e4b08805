#include "groundwork/shared/CacheOwnership.h"

#include <unistd.h>

namespace vog {

CacheOwnership::CacheOwnership() : uid_(::getuid()), gid_(::getgid()) {}

CacheOwnership& CacheOwnership::shared() {
  // Made once (thread-safe static initialisation) and never destroyed.
  static CacheOwnership* instance = new CacheOwnership();
  return *instance;
}

}  // namespace vog
