#include "engine/BackupSetDeleter.h"

#include "destinations/TargetConnection.h"
#include "destinations/UUIDShape.h"
#include "engine/BackedUpFolders.h"
#include "groundwork/shared/Log.h"
#include "repository/Bucket.h"
#include "repository/LocalCacheFile.h"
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
  // The UUID names the folder that goes; nothing but a UUID may name it.
  VOG_TRYV(UUIDShape::check(computerUUID_, "computer UUID", kErrorDomain));
  VOG_TRY(connection, target_.newConnection());
  VOG_TRYV(connection->deleteObjectsForComputerUUID(computerUUID_, this));
  // The set's folders are gone on purpose: no later job may miss them.
  const std::string record = BackedUpFolders::pathForTargetUUID(target_.targetUUID(), computerUUID_);
  if (auto removed = LocalCacheFile::remove(record); !removed) {
    LogError("failed to remove {}: {}", record, removed.error().description());
  }
  return {};
}

bool BackupSetDeleter::targetConnectionShouldRetryOnTransientError(Error&) { return true; }

}  // namespace vog
