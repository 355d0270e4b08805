// ObjectLayoutMigrator is the seam through which a commit job moves the
// objects of a destination from an older folder layout to the current one
// before it lists them. SFTP's migrator is built in; other providers whose
// destinations can hold an older layout register a maker for their
// destination type (tests may replace any); a type without one has nothing
// to migrate. The registry is process-wide and
// locked; a migrator itself runs on the engine thread of the job that made it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "destinations/Target.h"
#include "engine/CommitterDelegate.h"
#include "groundwork/remote/TargetConnectionDelegate.h"
#include "groundwork/shared/Error.h"

namespace vog {

class ObjectLayoutMigrator {
 public:
  using Maker = std::function<std::unique_ptr<ObjectLayoutMigrator>()>;

  virtual ~ObjectLayoutMigrator() = default;

  // Moves what needs moving (a no-op when the destination is current); the
  // owner may be asked for pauses and shown a status. targetUID and targetGID
  // own any local cache file the migration writes.
  [[nodiscard]] virtual Result<void> migrate(const Target& target, const std::string& computerUUID,
                                             TargetConnectionDelegate* targetConnectionDelegate,
                                             CommitterDelegate& committerDelegate, std::uint32_t targetUID,
                                             std::uint32_t targetGID) = 0;

  // Registers the maker of a destination type's migrator; an empty maker
  // removes the registration.
  static void registerMigratorForTargetType(std::int32_t targetType, Maker maker);
  // A new migrator for the type: the registered maker's, else the built-in
  // one of the type (SFTP or Dropbox), else null.
  static std::unique_ptr<ObjectLayoutMigrator> newMigratorForTargetType(std::int32_t targetType);
};

}  // namespace vog
