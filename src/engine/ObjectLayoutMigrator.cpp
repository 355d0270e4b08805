/*
 * Chooses the migrator for a destination type, with a maker registered at run time taking
 * precedence over the built-in choice. Registration and lookup share one map behind a mutex.
 */
#include "engine/ObjectLayoutMigrator.h"

#include <map>
#include <mutex>

#include "engine/DropboxObjectMigrator.h"
#include "engine/SFTPObjectMigrator.h"

namespace vog {

namespace {
struct Registry {
  std::mutex mutex;
  std::map<std::int32_t, ObjectLayoutMigrator::Maker> makers;
};
Registry& registry() {
  static Registry* shared = new Registry;  // never destroyed: makers may be asked for during exit
  return *shared;
}
}  // namespace

void ObjectLayoutMigrator::registerMigratorForTargetType(std::int32_t targetType, Maker maker) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (maker) {
    r.makers[targetType] = std::move(maker);
  } else {
    // For SFTP and Dropbox this brings the built-in migrator back into use.
    r.makers.erase(targetType);
  }
}

std::unique_ptr<ObjectLayoutMigrator> ObjectLayoutMigrator::newMigratorForTargetType(std::int32_t targetType) {
  // Copied under the lock but called after its release, so a maker may itself use the registry
  // without deadlocking on the non-recursive mutex.
  Maker maker;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.makers.find(targetType); it != r.makers.end()) maker = it->second;
  }
  if (maker) return maker();
  switch (targetType) {
    case kTargetDropbox:
      return std::make_unique<DropboxObjectMigrator>();
    case kTargetSFTP:
      return std::make_unique<SFTPObjectMigrator>();
    default:
      return nullptr;
  }
}

}  // namespace vog
