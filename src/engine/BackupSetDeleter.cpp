#include "engine/BackupSetDeleter.h"

#include <fmt/format.h>

#include "destinations/TargetConnection.h"
#include "destinations/UUIDShape.h"
#include "engine/InProgress.h"
#include "groundwork/shared/Log.h"
#include "groundwork/shared/UserLibrary.h"
#include "repository/Bucket.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {
constexpr std::string_view kErrorDomain = "BackupSetDeleterErrorDomain";
}

BackupSetDeleter::BackupSetDeleter(Target target, std::string computerUUID)
    : target_(std::move(target)), computerUUID_(std::move(computerUUID)) {}

Result<void> BackupSetDeleter::deleteMatchingObjects() {
  VOG_TRYV(deleteGlacierObjects());
  return deleteS3Objects();
}

Result<void> BackupSetDeleter::deleteGlacierObjects() {
  VOG_TRY(list, Bucket::bucketsWithTarget(target_, computerUUID_, false, this));
  for (const Bucket& bucket : list.buckets) {
    // Vault archives are not removed here; a folder of that kind is only noted.
    if (bucket.storageType() == StorageType::Glacier) {
      LogDetail("folder {} keeps its Glacier vault archives", bucket.bucketUUID().value_or(""));
    }
  }
  return {};
}

Result<void> BackupSetDeleter::deleteS3Objects() {
  // The UUIDs name the folders that go; nothing but a UUID may name them.
  VOG_TRYV(UUIDShape::check(computerUUID_, "computer UUID", kErrorDomain));
  VOG_TRYV(UUIDShape::check(target_.targetUUID(), "destination UUID", kErrorDomain));
  VOG_TRY(connection, target_.newConnection());
  VOG_TRYV(connection->deleteObjectsForComputerUUID(computerUUID_, this));
  // Everything this computer kept about the set goes with it: a cached
  // object list would make a folder set up there again skip storing what it
  // names, a local salt would be put back, and the record of backed-up
  // folders would miss folders that were deleted on purpose.
  const std::string caches = fmt::format("{}/{}/{}", UserLibrary::vogCachePath(), target_.targetUUID(), computerUUID_);
  if (auto removed = InProgress::removeTree(caches); !removed) {
    return fail(kErrorDomain, ErrorCode::General,
                fmt::format("the backup set was deleted, but its cache folder {} could not be removed: {}", caches,
                            removed.error().description()));
  }
  LogInfo("removed the cache folder {} of the deleted backup set", caches);
  return {};
}

bool BackupSetDeleter::targetConnectionShouldRetryOnTransientError(Error&) { return true; }

}  // namespace vog
